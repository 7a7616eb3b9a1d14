/*
 * Plays the desktop shell in memory: windows, menus and dialogs are plain data, and many
 * operations also note themselves in `calls` for a test to read. run drives the event handler and
 * the posted tasks on the calling thread. Tests take the user's part through click_menu,
 * answer_dialog, decide_navigation and fire_page_load, which call the stored handlers directly.
 * Posting, exiting, dialogs and opened addresses go through one mutex; the window and menu calls
 * take no lock.
 */
#include "platform/fake_shell.hpp"

#include <set>

#include "base/error.hpp"

namespace torvel::platform {
namespace {

// Searches depth first. A submenu's own id never matches, and an empty id finds nothing. The
// pointer refers into the menu tree, so it is good only until the menu bar is replaced.
MenuItem* find_in(std::vector<MenuItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (item.kind == MenuItem::Kind::kSubmenu) {
      if (MenuItem* found = find_in(item.children, id)) return found;
    } else if (!item.id.empty() && item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

// `seen` is shared across the recursion, so an id must be unique in the whole bar, not just in its
// own menu.
void check_ids(const std::vector<MenuItem>& items, std::set<std::string>& seen) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::kSubmenu) check_ids(item.children, seen);
    if (item.kind != MenuItem::Kind::kItem && item.kind != MenuItem::Kind::kCheck) continue;
    if (item.id.empty()) throw base::Error("a menu item needs an id");
    if (!seen.insert(item.id).second) throw base::Error("the menu item id " + item.id + " is used twice");
  }
}

}  // namespace

// Sends Ready, then runs the queue until an exit code is set. A task that calls exit(3) doesn't
// cut off the tasks behind it: run_posted empties the queue first, then the Exit event carries 3
// and run returns 3. An exit code set while Ready is handled ends the run before this loop touches
// the queue.
int FakeShell::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  RunEvent ready;
  ready.kind = RunEvent::Kind::kReady;
  if (run_handler_) run_handler_(ready);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (exit_code) break;
    }
    // With nothing queued and no exit code, waiting would hang the test, so run returns -1 without
    // an Exit event.
    if (run_posted() == 0) {
      run_handler_ = nullptr;
      return -1;
    }
  }
  RunEvent done;
  done.kind = RunEvent::Kind::kExit;
  done.exit_code = *exit_code;
  if (run_handler_) run_handler_(done);
  run_handler_ = nullptr;
  return *exit_code;
}

void FakeShell::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

void FakeShell::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: exit(2) followed by exit(0) or restart() still ends with 2.
  if (!exit_code) exit_code = code;
}

void FakeShell::restart() {
  std::lock_guard lock(mutex_);
  restart_requested = true;
  if (!exit_code) exit_code = 0;
}

// Also runs and counts tasks posted while it works. A task is moved out and the lock released
// before the call, because the task may call post or exit, which take the same lock.
int FakeShell::run_posted() {
  int ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

FakeShell::FakeWindow* FakeShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

const FakeShell::FakeWindow* FakeShell::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

void FakeShell::create_window(const WindowOptions& options) {
  if (options.label.empty()) throw base::Error("a window needs a label");
  if (find(options.label) != nullptr) throw base::Error("a window labelled " + options.label + " exists already");
  FakeWindow w;
  w.options = options;
  w.url = options.url;
  w.visible = options.visible;
  // A hidden window can't start with the focus, whatever the options ask.
  w.focused = options.visible && options.focused;
  w.title = options.title;
  w.inner_size = options.inner_size;
  windows_.emplace(options.label, std::move(w));
  calls.push_back("create_window " + options.label + " " + options.url);
}

bool FakeShell::has_window(std::string_view label) const { return window(label) != nullptr; }

// The call is noted before the window is looked up, so `calls` also shows attempts on an unknown
// label, which return false. `body` may hold several statements and sees the window as `w`.
#define FAKE_WINDOW_OP(name, body)                        \
  bool FakeShell::name(std::string_view label) {          \
    calls.push_back(#name " " + std::string(label));      \
    FakeWindow* w = find(label);                          \
    if (w == nullptr) return false;                       \
    body;                                                 \
    return true;                                          \
  }

FAKE_WINDOW_OP(show, w->visible = true)
FAKE_WINDOW_OP(hide, w->visible = false; w->focused = false)
FAKE_WINDOW_OP(focus, w->focused = true)
FAKE_WINDOW_OP(unminimize, w->minimized = false)
FAKE_WINDOW_OP(reload, (void)w)
FAKE_WINDOW_OP(clear_browsing_data, ++browsing_data_clears)
#undef FAKE_WINDOW_OP

bool FakeShell::close(std::string_view label) {
  calls.push_back("close " + std::string(label));
  if (windows_.erase(std::string(label)) == 0) return false;
  // Closing the last window during run asks the handler, which can set prevent_exit to keep
  // running; otherwise the event's code goes to exit. Outside run there is no handler, so no exit
  // code is set.
  if (windows_.empty() && run_handler_) {
    RunEvent event;
    event.kind = RunEvent::Kind::kExitRequested;
    run_handler_(event);
    if (!event.prevent_exit) exit(event.exit_code);
  }
  return true;
}

void FakeShell::minimize(std::string_view label) {
  if (FakeWindow* w = find(label)) w->minimized = true;
}

bool FakeShell::set_title(std::string_view label, std::string_view title) {
  calls.push_back("set_title " + std::string(label) + " " + std::string(title));
  FakeWindow* w = find(label);
  if (w == nullptr) return false;
  w->title = title;
  return true;
}

bool FakeShell::set_inner_size(std::string_view label, LogicalSize size) {
  calls.push_back("set_inner_size " + std::string(label));
  FakeWindow* w = find(label);
  if (w == nullptr) return false;
  w->inner_size = size;
  return true;
}

std::optional<bool> FakeShell::is_visible(std::string_view label) const {
  const FakeWindow* w = window(label);
  return w == nullptr ? std::nullopt : std::optional<bool>(w->visible);
}

std::optional<std::string> FakeShell::url(std::string_view label) const {
  const FakeWindow* w = window(label);
  return w == nullptr ? std::nullopt : std::optional<std::string>(w->url);
}

bool FakeShell::navigate(std::string_view label, std::string_view url) {
  calls.push_back("navigate " + std::string(label) + " " + std::string(url));
  FakeWindow* w = find(label);
  if (w == nullptr) return false;
  // Changes the address without asking on_navigation or firing a page load; tests do that through
  // decide_navigation and fire_page_load.
  w->url = url;
  return true;
}

bool FakeShell::eval(std::string_view label, std::string_view script) {
  calls.push_back("eval " + std::string(label) + " " + std::string(script));
  return find(label) != nullptr;
}

MenuItem* FakeShell::find_item(std::string_view id) { return find_in(menu_bar, id); }

const MenuItem* FakeShell::menu_item(std::string_view id) const {
  return find_in(const_cast<std::vector<MenuItem>&>(menu_bar), id);
}

void FakeShell::set_menu_bar(std::vector<MenuItem> menus) {
  std::set<std::string> seen;
  // Checked before the old bar is replaced, so a throw leaves it and `calls` unchanged.
  check_ids(menus, seen);
  menu_bar = std::move(menus);
  calls.push_back("set_menu_bar");
}

void FakeShell::on_menu_event(MenuEventHandler handler) { menu_handler_ = std::move(handler); }

bool FakeShell::set_menu_item_text(std::string_view id, std::string_view text) {
  MenuItem* item = find_item(id);
  if (item == nullptr) return false;
  item->text = text;
  return true;
}

bool FakeShell::set_menu_item_enabled(std::string_view id, bool enabled) {
  MenuItem* item = find_item(id);
  if (item == nullptr) return false;
  item->enabled = enabled;
  return true;
}

bool FakeShell::set_menu_item_checked(std::string_view id, bool checked) {
  MenuItem* item = find_item(id);
  if (item == nullptr || item->kind != MenuItem::Kind::kCheck) return false;
  item->checked = checked;
  return true;
}

std::optional<bool> FakeShell::menu_item_checked(std::string_view id) const {
  const MenuItem* item = menu_item(id);
  if (item == nullptr || item->kind != MenuItem::Kind::kCheck) return std::nullopt;
  return item->checked;
}

void FakeShell::click_menu(std::string_view id) {
  MenuItem* item = find_item(id);
  if (item == nullptr) throw base::Error("no menu item " + std::string(id));
  if (!item->enabled) return;  // a disabled item cannot be clicked
  // Toggled before the handler runs, so the handler reads the new state.
  if (item->kind == MenuItem::Kind::kCheck) item->checked = !item->checked;
  if (menu_handler_) menu_handler_(id);
}

NavigationAction FakeShell::decide_navigation(std::string_view label, std::string_view url) {
  FakeWindow* w = find(label);
  if (w == nullptr) throw base::Error("no window " + std::string(label));
  if (!w->options.on_navigation) return NavigationAction::kAllow;
  NavigationAction action = w->options.on_navigation(url);
  if (action == NavigationAction::kOpenExternally) open_url(url);
  return action;
}

void FakeShell::fire_page_load(std::string_view label, PageLoadEvent event, std::string_view url) {
  FakeWindow* w = find(label);
  if (w == nullptr) throw base::Error("no window " + std::string(label));
  if (w->options.on_page_load) w->options.on_page_load(event, url);
}

void FakeShell::show_message(MessageDialog dialog, std::function<void(bool)> on_answer) {
  std::lock_guard lock(mutex_);
  dialogs.push_back({std::move(dialog), std::move(on_answer)});
}

void FakeShell::answer_dialog(std::size_t index, bool confirmed) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called after its release, since the answer may show another
    // dialog. An index out of range throws, and an answered dialog stays in the list, so later
    // indexes don't shift.
    answer = dialogs.at(index).on_answer;
  }
  if (answer) answer(confirmed);
}

void FakeShell::stop_writing_data() {
  std::lock_guard lock(mutex_);
  writing_data_stopped = true;
}

void FakeShell::open_url(std::string_view url) {
  // Checked before recording, so a refused address isn't added to opened_urls.
  if (!is_openable_url(url)) throw base::Error("only http, https and mailto addresses are opened outside the app");
  std::lock_guard lock(mutex_);
  opened_urls.emplace_back(url);
}

}  // namespace torvel::platform
