#pragma once
// A desktop shell without a display, for tests: it keeps windows and menus as plain records,
// logs every operation in `calls`, and lets the test fire what the user and the webview would.

#include <deque>
#include <map>
#include <mutex>

#include "platform/shell.hpp"

namespace torvel::platform {

class FakeShell final : public Shell {
 public:
  struct FakeWindow {
    WindowOptions options;
    std::string url;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    std::string title;
    LogicalSize inner_size;
  };
  struct FakeDialog {
    MessageDialog dialog;
    std::function<void(bool)> on_answer;
  };

  // `run` runs the posted tasks until `exit` (or until none is left, returning -1). While it runs,
  // closing the last window asks the run-event handler (kExitRequested) as the real shell does.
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
  bool set_menu_item_checked(std::string_view id, bool checked) override;
  std::optional<bool> menu_item_checked(std::string_view id) const override;

  void show_message(MessageDialog dialog, std::function<void(bool confirmed)> on_answer) override;
  void open_url(std::string_view url) override;
  void stop_writing_data() override;

  // --- for the test ---
  // Runs the tasks posted so far (and those they post); returns how many ran.
  int run_posted();
  // A click on a menu item: a check item toggles first, then the handler runs.
  void click_menu(std::string_view id);
  // The webview's question before it opens `url`; kAllow when the window has no hook.
  NavigationAction decide_navigation(std::string_view label, std::string_view url);
  void fire_page_load(std::string_view label, PageLoadEvent event, std::string_view url);
  void minimize(std::string_view label);
  // The user's answer to dialog `index` (in the order shown).
  void answer_dialog(std::size_t index, bool confirmed);

  const FakeWindow* window(std::string_view label) const;
  const MenuItem* menu_item(std::string_view id) const;  // live text/enabled/checked

  std::vector<std::string> calls;  // "show main", "navigate main http://...", ...
  std::vector<std::string> opened_urls;
  std::vector<FakeDialog> dialogs;
  std::vector<MenuItem> menu_bar;
  std::optional<int> exit_code;
  bool restart_requested = false;
  int browsing_data_clears = 0;
  bool writing_data_stopped = false;

 private:
  FakeWindow* find(std::string_view label);
  MenuItem* find_item(std::string_view id);

  std::map<std::string, FakeWindow, std::less<>> windows_;
  MenuEventHandler menu_handler_;
  RunEventHandler run_handler_;
  mutable std::mutex mutex_;  // guards posted_, exit_code and the thread-safe calls' records
  std::deque<std::function<void()>> posted_;
};

}  // namespace torvel::platform
