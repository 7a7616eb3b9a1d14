/*
 * Declares a Shell that keeps its windows in a map by label and its menu entries in a map by id. A
 * Window bundles the raw GTK and WebKit pointers of one window with a pointer back to the shell,
 * so a signal handler that gets a Window can reach the shell. A MenuEntry ties one id to the
 * widgets that show it in several windows, so a change by id has to reach each of them. Both maps
 * and the plain flags belong to the main thread.
 */
#pragma once
// The desktop shell on GTK 3 and WebKitGTK. Private to the shell module.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "platform/window_state.hpp"

namespace torvel::platform::gtk {

class GtkShell;

// The pointers are raw and the struct has no destructor, so dropping a Window from the map
// releases no widget and no GTK reference by itself.
struct Window {
  GtkShell* shell = nullptr;
  std::string label;
  WindowOptions options;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* accels = nullptr;
  WebKitWebView* view = nullptr;
  GtkCssProvider* css = nullptr;
  std::string pending_url;  // the last navigation let through, reported when its load starts
  WindowState state;  // last known; the size only while neither maximized nor full screen
};

// A menu item with an id, and its widgets in every window that shows the menu bar.
struct MenuEntry {
  MenuItem::Kind kind = MenuItem::Kind::kItem;
  std::string text;
  bool enabled = true;
  bool checked = false;
  // These pointers own nothing. Pairs have to leave the list when their window goes, or a later
  // change of the item would touch a dead widget; the label tells which pairs those are.
  std::vector<std::pair<std::string, GtkWidget*>> widgets;  // (window label, widget)
};

class GtkShell final : public Shell {
 public:
  // Takes the configuration by value, so the shell keeps its own copy. A std::exception thrown
  // here reaches the loader as an error text and a null pointer.
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;

  int run(RunEventHandler on_run_event) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;
  void restart() override;

  void create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) const override;
  bool show(std::string_view label) override;
  bool hide(std::string_view label) override;
  bool focus(std::string_view label) override;
  bool unminimize(std::string_view label) override;
  bool close(std::string_view label) override;
  bool set_title(std::string_view label, std::string_view title) override;
  bool set_inner_size(std::string_view label, LogicalSize size) override;
  std::optional<bool> is_visible(std::string_view label) const override;
  std::optional<std::string> url(std::string_view label) const override;

  bool navigate(std::string_view label, std::string_view url) override;
  bool eval(std::string_view label, std::string_view script) override;
  bool reload(std::string_view label) override;
  bool clear_browsing_data(std::string_view label) override;

  void set_menu_bar(std::vector<MenuItem> menus) override;
  void on_menu_event(MenuEventHandler handler) override;
  bool set_menu_item_text(std::string_view id, std::string_view text) override;
  bool set_menu_item_enabled(std::string_view id, bool enabled) override;
  // GTK signals a check item changed by code just as it signals a click, so the promise that this
  // fires no event needs care in the implementation.
  bool set_menu_item_checked(std::string_view id, bool checked) override;
  std::optional<bool> menu_item_checked(std::string_view id) const override;

  void show_message(MessageDialog dialog, std::function<void(bool confirmed)> on_answer) override;
  void open_url(std::string_view url) override;
  void stop_writing_data() override;

  // Called from the toolkit's signal handlers.
  void window_destroyed(Window* w);
  void remember_state(Window* w);
  void menu_activated(const std::string& id, GtkWidget* widget);
  void standard_activated(MenuItem::Standard which, Window* w);
  // Passed by reference so that the handler's `prevent_exit` comes back to the caller in the same
  // event.
  void fire_run_event(RunEvent& event);

 private:
  Window* find(std::string_view label) const;
  void build_menu_bar(Window* w);
  void add_menu_items(Window* w, GtkWidget* menu, const std::vector<MenuItem>& items);
  void forget_menu_widgets(std::string_view label);
  void save_window_states();
  void quit(int code);

  ShellConfig config_;
  std::filesystem::path state_file_;
  WindowStates states_;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // The unique_ptr keeps each Window at one address while the map changes, so a Window* stays
  // valid until its entry is erased. std::less<> allows lookup by string_view without building a
  // string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<MenuItem> menus_;
  std::map<std::string, MenuEntry, std::less<>> menu_entries_;
  MenuEventHandler menu_handler_;
  RunEventHandler run_handler_;
  bool syncing_menu_ = false;
  bool running_ = false;
  bool quitting_ = false;
  bool restart_ = false;
  // Atomic because stop_writing_data may run off the main thread.
  std::atomic<bool> writing_stopped_{false};
  int exit_code_ = 0;
  int css_serial_ = 0;
};

}  // namespace torvel::platform::gtk
