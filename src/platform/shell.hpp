#pragma once
// The desktop shell: native windows with webviews, the menu bar, dialogs, the opener and the
// main-thread event loop. The application talks only to this interface; the Linux implementation
// lives in a module that desktop mode loads at run time (shell_loader.hpp), the tests use FakeShell.
//
// Threads: `run` owns the calling (main) thread. `post`, `exit`, `restart`, `show_message` and
// `open_url` may be called from any thread; every other operation belongs to the main thread
// (hooks and callbacks are called there, so they may use the shell directly).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct LogicalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// What a webview does with a navigation it is about to perform.
enum class NavigationAction {
  kAllow,           // the webview opens the URL itself
  kDeny,            // nothing happens
  kOpenExternally,  // the URL goes to the system opener (http, https and mailto only)
};

enum class PageLoadEvent { kStarted, kFinished };

// Decides a navigation of a webview (link, script, redirect, new-window request).
using NavigationHook = std::function<NavigationAction(std::string_view url)>;
// Reports the load progress of a webview's main frame.
using PageLoadHook = std::function<void(PageLoadEvent event, std::string_view url)>;

struct WindowOptions {
  std::string label;  // unique; addresses the window in every operation
  std::string url;    // first page of the webview
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool center = false;
  bool menu_bar = true;  // show the application menu bar in this window
  std::optional<Rgba> background;
  NavigationHook on_navigation;  // none: every navigation is allowed
  PageLoadHook on_page_load;
};

// One entry of the menu bar. Items and check items carry an id that the menu-event callback gets.
struct MenuItem {
  enum class Kind { kItem, kCheck, kSeparator, kSubmenu, kStandard };
  // Standard entries whose action the shell itself carries out.
  enum class Standard { kNone, kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll, kCloseWindow, kQuit };

  Kind kind = Kind::kItem;
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+K"; must pass parse_accelerator
  bool enabled = true;
  bool checked = false;
  Standard standard = Standard::kNone;
  std::vector<MenuItem> children;  // kSubmenu only

  // An enabled item; an accelerator that does not parse is dropped.
  static MenuItem item(std::string id, std::string text, std::optional<std::string> accelerator = {});
  static MenuItem check(std::string id, std::string text, bool enabled, bool checked);
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> children, bool enabled = true);
  static MenuItem standard_item(Standard which);
};

enum class MessageLevel { kInfo, kWarning, kError };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageLevel level = MessageLevel::kInfo;
  std::string confirm_label = "OK";
  std::optional<std::string> cancel_label;  // none: a single button
};

struct RunEvent {
  enum class Kind {
    kReady,          // the loop runs; windows may be created
    kExitRequested,  // the last window was closed; set `prevent_exit` to keep running
    kExit,           // the loop is about to end with `exit_code`
  };
  Kind kind = Kind::kReady;
  int exit_code = 0;
  bool prevent_exit = false;
};

using MenuEventHandler = std::function<void(std::string_view id)>;
using RunEventHandler = std::function<void(RunEvent& event)>;

struct ShellConfig {
  std::string app_id;        // names the program class of the windows
  std::string product_name;  // default window title, standard menu texts
  // Cookies, web storage and caches of every webview, and `.window-state.json`, live here.
  std::filesystem::path data_dir;
  // Restart runs this program again with these arguments.
  std::filesystem::path executable;
  std::vector<std::string> args;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling thread until `exit`; returns the exit status. Call once.
  virtual int run(RunEventHandler on_run_event) = 0;

  // Thread-safe: runs `task` on the main thread, inside the loop.
  virtual void post(std::function<void()> task) = 0;
  // Thread-safe: ends the loop with `code` (the kExit event still fires).
  virtual void exit(int code) = 0;
  // Thread-safe: ends the loop, then starts `executable` with `args` again in place of this process.
  virtual void restart() = 0;

  // Windows. A missing label is reported by the result (false / nullopt), never by an exception.
  virtual void create_window(const WindowOptions& options) = 0;  // throws on a duplicate label
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool close(std::string_view label) = 0;
  virtual bool set_title(std::string_view label, std::string_view title) = 0;
  virtual bool set_inner_size(std::string_view label, LogicalSize size) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) const = 0;
  virtual std::optional<std::string> url(std::string_view label) const = 0;

  // Webviews.
  virtual bool navigate(std::string_view label, std::string_view url) = 0;
  virtual bool eval(std::string_view label, std::string_view script) = 0;  // result is dropped
  virtual bool reload(std::string_view label) = 0;
  // Cookies, storage and caches of the window's webview (all webviews share one store).
  virtual bool clear_browsing_data(std::string_view label) = 0;

  // Menu bar, shown in every window created with `menu_bar`. Throws when an id repeats.
  virtual void set_menu_bar(std::vector<MenuItem> menus) = 0;
  virtual void on_menu_event(MenuEventHandler handler) = 0;
  virtual bool set_menu_item_text(std::string_view id, std::string_view text) = 0;
  virtual bool set_menu_item_enabled(std::string_view id, bool enabled) = 0;
  virtual bool set_menu_item_checked(std::string_view id, bool checked) = 0;  // fires no event
  virtual std::optional<bool> menu_item_checked(std::string_view id) const = 0;

  // Thread-safe: shows a dialog without waiting; `on_answer` (true: the confirm button) runs
  // later on the main thread.
  virtual void show_message(MessageDialog dialog, std::function<void(bool confirmed)> on_answer = {}) = 0;

  // Thread-safe: hands `url` to the system's default handler. Throws for any scheme but http,
  // https and mailto; a failing launch is reported on standard error.
  virtual void open_url(std::string_view url) = 0;

  // Thread-safe: from now on the shell writes nothing into its data directory (the app is being
  // uninstalled): no window state is saved and the webviews' stored data is dropped. Returns once
  // it is dropped (a few seconds at most; call it off the main thread). When `run` returns after
  // it, every process of the web engine has ended too: nothing writes there any more.
  virtual void stop_writing_data() = 0;
};

// The shell's own menus, to which the application appends its menus: the product menu (close
// window, quit) and Edit (undo, redo, cut, copy, paste, select all).
std::vector<MenuItem> standard_menus(std::string_view product_name);

// True for the only URLs the shell hands to the system opener: http, https and mailto.
bool is_openable_url(std::string_view url);

}  // namespace torvel::platform
