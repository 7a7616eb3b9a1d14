/*
 * Runs the GTK main loop and owns the windows, each a GtkWindow with a box holding an optional
 * menu bar and one webview. Toolkit signals arrive in the free functions with a Window pointer and
 * go on to the caller's hooks or back into the shell. post queues work on the loop, and exit,
 * restart, dialogs and URL opening go through it. Closing the last window asks the run handler
 * before quit ends the loop; run then saves, reports the exit and tears down. quitting_ and
 * writing_stopped_ decide what teardown may still save.
 */
#include "platform/linux/shell/gtk_shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>

#include "base/error.hpp"
#include "platform/linux/shell/engine_processes.hpp"

namespace torvel::platform::gtk {
namespace {

using namespace std::chrono_literals;

// How long the uninstall waits for the engine to drop its stored data, and the exit for its
// helper processes to end once killed.
constexpr auto kClearLimit = 10s;
constexpr auto kEngineEndLimit = 10s;

void log_failure(const char* what, const std::exception& e) {
  std::fprintf(stderr, "desktop shell: %s: %s\n", what, base::format_exception(e).c_str());
}

// Runs a hook or handler; an exception must not unwind through the toolkit's C frames.
template <typename F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log_failure(what, e);
  }
}

// Runs one task queued by post. G_SOURCE_REMOVE makes it a single run, after which the toolkit
// calls drop_posted to free the function.
gboolean run_posted(gpointer data) {
  guarded("posted task", [&] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A folder that exists already sets no error, so later starts pass here.
  if (ec) throw base::Error("failed to create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
}

// The alpha byte becomes a fraction: 255 gives 1 and 51 gives 0.2, while the colour parts stay 0
// to 255.
std::string css_color(const Rgba& c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.4f)", c.r, c.g, c.b, c.a / 255.0);
  return buf;
}

// --- signal handlers -------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the engine's own handling
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri != nullptr ? uri : "";
  NavigationAction verdict = NavigationAction::kAllow;
  // Without a hook the verdict stays kAllow.
  if (w->options.on_navigation) {
    verdict = NavigationAction::kDeny;  // a failing hook stops the navigation
    guarded("navigation hook", [&] { verdict = w->options.on_navigation(url); });
  }
  switch (verdict) {
    case NavigationAction::kAllow:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second windows: an allowed new-window request opens in this webview.
        webkit_policy_decision_ignore(decision);
        // This load comes back here as an ordinary navigation, so the hook is asked again and
        // pending_url is set on that second pass.
        webkit_web_view_load_uri(view, url.c_str());
      } else {
        // The view's own URI still names the previous page when the load starts.
        w->pending_url = url;
        webkit_policy_decision_use(decision);
      }
      break;
    case NavigationAction::kOpenExternally:
      webkit_policy_decision_ignore(decision);
      // open_url throws for an address it does not accept; the guard turns that into a log line,
      // and the navigation has already been dropped.
      guarded("opening a URL", [&] { w->shell->open_url(url); });
      break;
    case NavigationAction::kDeny:
      webkit_policy_decision_ignore(decision);
      break;
  }
  // TRUE tells the engine that the decision was made here; FALSE would let its default handling
  // run as well.
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->options.on_page_load) return;
  // Redirects and commits are not reported, so a hook sees just the start and the finish.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri != nullptr ? uri : "";
  // A start prefers the address noted by on_decide_policy, since going from page A to page B would
  // otherwise report A. A finish uses the view's own address. The note is cleared either way so
  // that it cannot name a later load.
  if (event == WEBKIT_LOAD_STARTED && !w->pending_url.empty()) url = std::move(w->pending_url);
  w->pending_url.clear();
  auto kind = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::kStarted : PageLoadEvent::kFinished;
  guarded("page-load hook", [&] { w->options.on_page_load(kind, url); });
}

// Camera, microphone, location, notifications, pointer lock ...: never granted.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// window.open and target=_blank never make a second window (see on_decide_policy).
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Runs on each move or resize. FALSE lets the toolkit go on with its own handling of the event.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->remember_state(w);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // These two flags make remember_state skip the size and position of a maximized or fullscreen
  // window.
  w->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Connected to "realize" because the GdkWindow that takes these hints does not exist earlier. A
// window that may be maximized but not minimized gets GDK_FUNC_ALL plus GDK_FUNC_MINIMIZE, which
// takes away minimizing alone.
void on_realize(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->options.minimizable && w->options.maximizable) return;
  // With GDK_FUNC_ALL set, the other bits name the functions taken away.
  int functions = GDK_FUNC_ALL;
  if (!w->options.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (!w->options.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Frees w, so nothing may use it after this call. It is reached however the window ends: by the
  // user, by close, or by the loops in run and the destructor.
  w->shell->window_destroyed(w);
}

gboolean fire_ready(gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  RunEvent event;
  event.kind = RunEvent::Kind::kReady;
  shell->fire_run_event(event);
  return G_SOURCE_REMOVE;
}

}  // namespace

// --- life cycle ------------------------------------------------------------------------------

GtkShell::GtkShell(ShellConfig config) : config_(std::move(config)) {
  // Comes before gtk_init_check because the toolkit takes the window class from the program name
  // while it starts.
  if (!config_.app_id.empty()) g_set_prgname(config_.app_id.c_str());
  if (!config_.product_name.empty() && g_get_application_name() == nullptr) {
    g_set_application_name(config_.product_name.c_str());
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    throw base::Error("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  if (config_.data_dir.empty()) throw base::Error("the desktop shell needs a data directory");
  make_private_dir(config_.data_dir);
  state_file_ = config_.data_dir / kWindowStateFile;
  // Read once and then kept in memory. Saving writes the whole map, so the entries of windows not
  // opened in this run survive.
  states_ = read_window_states(state_file_);

  // Cookies, storage and caches persist under the data directory, shared by every webview.
  auto web = config_.data_dir / "webview";
  make_private_dir(web);
  data_manager_ = webkit_website_data_manager_new("base-data-directory", (web / "data").c_str(),
                                                  "base-cache-directory", (web / "cache").c_str(), nullptr);
  // The one context is given to each webview in create_window, which is how they come to share
  // cookies and storage.
  context_ = webkit_web_context_new_with_website_data_manager(data_manager_);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data_manager_);
  webkit_cookie_manager_set_persistent_storage(cookies, (web / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
}

GtkShell::~GtkShell() {
  // Set before the windows go, so that window_destroyed neither saves their state nor asks whether
  // to exit.
  quitting_ = true;
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  // Released after the windows, whose webviews use the context, and the context before the data
  // manager it was made with.
  if (context_ != nullptr) g_object_unref(context_);
  if (data_manager_ != nullptr) g_object_unref(data_manager_);
}

int GtkShell::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  running_ = true;
  // Fires once the loop is turning. g_idle_add has a lower priority than post, so tasks posted
  // before run come ahead of kReady.
  g_idle_add(fire_ready, this);
  gtk_main();
  running_ = false;

  // Must come before the windows are destroyed below: window_destroyed saves nothing once
  // quitting_ is set.
  save_window_states();
  RunEvent event;
  event.kind = RunEvent::Kind::kExit;
  event.exit_code = exit_code_;
  // The windows still exist here, so the handler can ask about them.
  fire_run_event(event);
  quitting_ = true;
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  // After an uninstall the engine's helpers would outlive the app and write into the data
  // directory again as they end: nothing of the shell runs past this point.
  if (writing_stopped_) guarded("ending the web engine", [] { end_engine_processes(kEngineEndLimit); });

  if (restart_) {
    std::vector<std::string> args;
    args.push_back(config_.executable.string());
    args.insert(args.end(), config_.args.begin(), config_.args.end());
    // These pointers lead into the strings of `args`, which must not change from here to the exec
    // call. The list ends with a null as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(config_.executable.c_str(), argv.data());
    // Reached only if the exec failed, since a successful one replaces this process.
    std::fprintf(stderr, "desktop shell: failed to restart %s: %s\n", config_.executable.c_str(),
                 std::strerror(errno));
    return 1;
  }
  return exit_code_;
}

// The event goes by reference so that the handler can answer in it; window_destroyed reads
// prevent_exit and exit_code back. If the handler throws, the event stands as it was left.
void GtkShell::fire_run_event(RunEvent& event) {
  if (run_handler_) guarded("run-event handler", [&] { run_handler_(event); });
}

// GLib lets any thread add a source, so this is the way onto the main loop from elsewhere. The
// task runs at default priority, ahead of idle work, and drop_posted frees it even if it is
// removed without having run.
void GtkShell::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), drop_posted);
}

// Takes effect through the loop and not at once: the caller goes on running, and an exit asked for
// before run is carried out once the loop turns.
void GtkShell::exit(int code) {
  post([this, code] { quit(code); });
}

void GtkShell::restart() {
  post([this] {
    restart_ = true;
    quit(0);
  });
}

void GtkShell::quit(int code) {
  // The first quit wins; a later one changes neither the exit code nor the loop.
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  // gtk_main_quit is valid only inside a running loop.
  if (running_) gtk_main_quit();
}

// --- windows ---------------------------------------------------------------------------------

Window* GtkShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Builds the window hidden, connects its signals, registers it, and only then loads the page and
// shows it. A saved state takes precedence over the options for size, position and decorations.
// Both label checks come before a widget is made, so a refused call leaves nothing behind.
void GtkShell::create_window(const WindowOptions& options) {
  if (options.label.empty()) throw base::Error("a window needs a label");
  if (find(options.label) != nullptr) throw base::Error("a window labelled " + options.label + " exists already");
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->shell = this;
  w->label = options.label;
  w->options = options;
  w->state.width = options.inner_size.width;
  w->state.height = options.inner_size.height;
  w->state.decorations = options.decorations;

  std::optional<WindowState> saved;
  if (keeps_window_state(options.label)) {
    if (auto it = states_.find(options.label); it != states_.end()) saved = it->second;
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, options.title.empty() ? config_.product_name.c_str() : options.title.c_str());
  gtk_window_set_resizable(win, options.resizable);
  gtk_window_set_decorated(win, saved ? saved->decorations : options.decorations);
  if (!options.focused) gtk_window_set_focus_on_map(win, FALSE);
  LogicalSize size = saved ? LogicalSize{saved->width, saved->height} : options.inner_size;
  // The toolkit ignores the default size of a window that cannot be resized and shrinks it to its
  // content, so there the size is set as a request.
  if (options.resizable) {
    gtk_window_set_default_size(win, size.width, size.height);
  } else {
    gtk_widget_set_size_request(w->window, size.width, size.height);
  }
  if (options.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_inner_size->width;
    geometry.min_height = options.min_inner_size->height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // A saved state without a position falls through to centring, if the options ask for it.
  if (saved && saved->x && saved->y) {
    gtk_window_move(win, *saved->x, *saved->y);
  } else if (options.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (saved && saved->maximized) gtk_window_maximize(win);
  if (saved && saved->fullscreen) gtk_window_fullscreen(win);
  // Carries the normal size along. A window saved as 1200x800 and maximized reopens maximized, and
  // because remember_state skips it in that state, 1200x800 is what gets saved again.
  if (saved) w->state = *saved;

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // Scripts may not open windows without a user action; requests that do come are handled in
  // on_decide_policy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options.background) {
    GdkRGBA rgba{options.background->r / 255.0, options.background->g / 255.0, options.background->b / 255.0,
                 options.background->a / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
    // The serial gives each window its own widget name, such as torvel-window-1, so that its rule
    // colours no other window. The view has its own background and needs the separate call above.
    std::string name = "torvel-window-" + std::to_string(++css_serial_);
    gtk_widget_set_name(w->window, name.c_str());
    std::string css = "#" + name + " { background-color: " + css_color(*options.background) + "; }";
    w->css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(w->css, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(w->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Packed from the end and set to expand, so the webview fills what the menu bar leaves.
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);

  // Connected before the first load below, so that the opening address also passes the navigation
  // hook. The callbacks keep the plain pointer w, which stays valid until window_destroyed.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "realize", G_CALLBACK(on_realize), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

  // Moves ownership into the map. The Window itself does not move in memory, so w and the pointers
  // given to the signals stay good.
  windows_.emplace(options.label, std::move(owned));
  if (options.menu_bar) build_menu_bar(w);
  // Shows the content but not the window, so that a window created with visible off needs just
  // show() later.
  gtk_widget_show_all(w->box);
  if (!options.url.empty()) webkit_web_view_load_uri(w->view, options.url.c_str());
  if (options.visible) {
    gtk_widget_show(w->window);
    if (options.focused) gtk_window_present(win);
  }
}

void GtkShell::remember_state(Window* w) {
  GtkWindow* win = GTK_WINDOW(w->window);
  w->state.decorations = gtk_window_get_decorated(win);
  // Keeps the last normal size and position, so that leaving the maximized state after a restart
  // has something sensible to return to.
  if (w->state.maximized || w->state.fullscreen) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(win, &width, &height);
  gtk_window_get_position(win, &x, &y);
  // A size of zero or less is not taken over; the earlier one stays.
  if (width > 0 && height > 0) {
    w->state.width = width;
    w->state.height = height;
  }
  w->state.x = x;
  w->state.y = y;
}

// Covers the windows still open when the loop ends. Those closed earlier were written by
// window_destroyed.
void GtkShell::save_window_states() {
  if (writing_stopped_) return;
  bool changed = false;
  for (auto& [label, w] : windows_) {
    if (!keeps_window_state(label)) continue;
    states_[label] = w->state;
    changed = true;
  }
  if (!changed) return;
  guarded("saving the window state", [&] { write_window_states(state_file_, states_); });
}

void GtkShell::window_destroyed(Window* w) {
  // Copied because the erase below frees w along with its label.
  std::string label = w->label;
  forget_menu_widgets(label);
  if (w->css != nullptr) g_object_unref(w->css);
  bool last = false;
  // During quitting run has saved already, and after stop_writing_data nothing may be written into
  // the folder being removed.
  if (!quitting_ && !writing_stopped_ && keeps_window_state(label)) {
    states_[label] = w->state;
    guarded("saving the window state", [&] { write_window_states(state_file_, states_); });
  }
  windows_.erase(label);  // frees w
  last = windows_.empty();
  // The question is put only when the user or the app closes the last window of a running loop,
  // not during teardown or before run.
  if (!last || quitting_ || !running_) return;
  RunEvent event;
  event.kind = RunEvent::Kind::kExitRequested;
  fire_run_event(event);
  // With prevent_exit set, the loop goes on without a window and the app can create one later.
  if (!event.prevent_exit) quit(event.exit_code);
}

bool GtkShell::has_window(std::string_view label) const { return find(label) != nullptr; }

bool GtkShell::show(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  gtk_widget_show(w->window);
  return true;
}

bool GtkShell::hide(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  gtk_widget_hide(w->window);
  return true;
}

bool GtkShell::focus(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  // Undoes the setting that create_window makes for windows created without focus; otherwise
  // showing this one would still not take it.
  gtk_window_set_focus_on_map(GTK_WINDOW(w->window), TRUE);
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

bool GtkShell::unminimize(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool GtkShell::close(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  // Destroys at once, without going through the loop, so w is dangling when this returns.
  gtk_widget_destroy(w->window);  // window_destroyed saves the state and forgets the window
  return true;
}

bool GtkShell::set_title(std::string_view label, std::string_view title) {
  Window* w = find(label);
  if (w == nullptr) return false;
  // The view need not end in a zero byte, so it is copied into a string first.
  gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
  return true;
}

bool GtkShell::set_inner_size(std::string_view label, LogicalSize size) {
  Window* w = find(label);
  // The toolkit accepts only sizes above zero; others are refused like an unknown label.
  if (w == nullptr || size.width <= 0 || size.height <= 0) return false;
  gtk_window_resize(GTK_WINDOW(w->window), size.width, size.height);
  return true;
}

std::optional<bool> GtkShell::is_visible(std::string_view label) const {
  Window* w = find(label);
  if (w == nullptr) return std::nullopt;
  // Tells whether the window is shown, not whether it can be seen: a minimized window still counts
  // as visible.
  return gtk_widget_get_visible(w->window) != FALSE;
}

std::optional<std::string> GtkShell::url(std::string_view label) const {
  Window* w = find(label);
  if (w == nullptr) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(w->view);
  // A window that has loaded nothing yet gives an empty string; none is kept for an unknown label.
  return std::string(uri != nullptr ? uri : "");
}

// --- webviews --------------------------------------------------------------------------------

bool GtkShell::navigate(std::string_view label, std::string_view url) {
  Window* w = find(label);
  if (w == nullptr) return false;
  // Only starts the load. It passes on_decide_policy like a click on a link, so the window's hook
  // can still refuse it although this returned true.
  webkit_web_view_load_uri(w->view, std::string(url).c_str());
  return true;
}

bool GtkShell::eval(std::string_view label, std::string_view script) {
  Window* w = find(label);
  if (w == nullptr) return false;
  // The length is passed because the script need not be zero-terminated. No callback is given, so
  // results and script errors are dropped and true means only that the window exists.
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return true;
}

bool GtkShell::reload(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  webkit_web_view_reload(w->view);
  return true;
}

bool GtkShell::clear_browsing_data(std::string_view label) {
  if (find(label) == nullptr) return false;
  // The label is just checked for existence: the data manager is shared, so this clears the data
  // of all windows. A time span of 0 means data of any age. The clearing goes on after the return.
  webkit_website_data_manager_clear(data_manager_, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  return true;
}

// --- dialogs and opener ----------------------------------------------------------------------

void GtkShell::show_message(MessageDialog dialog, std::function<void(bool confirmed)> on_answer) {
  // Returns at once, and the answer comes later through on_answer. The lambda is mutable because
  // it moves on_answer out when it runs.
  post([this, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
    GtkWindow* parent = nullptr;
    for (auto& [label, w] : windows_) {
      if (!gtk_widget_get_visible(w->window)) continue;
      // Takes the first visible window, then lets the active one replace it. With none visible the
      // dialog has no parent.
      if (parent == nullptr || gtk_window_is_active(GTK_WINDOW(w->window))) parent = GTK_WINDOW(w->window);
    }
    GtkMessageType type = dialog.level == MessageLevel::kError     ? GTK_MESSAGE_ERROR
                          : dialog.level == MessageLevel::kWarning ? GTK_MESSAGE_WARNING
                                                                   : GTK_MESSAGE_INFO;
    // The text goes in as an argument of "%s", so a percent sign in it is shown as it is.
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                            dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    if (dialog.cancel_label) gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label->c_str(), GTK_RESPONSE_REJECT);
    GtkWidget* confirm = gtk_dialog_add_button(GTK_DIALOG(box), dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    gtk_widget_grab_focus(confirm);  // Enter confirms
    auto* answer = new std::function<void(bool)>(std::move(on_answer));
    g_signal_connect_data(
        box, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          // Copied first, because destroying the dialog drops the signal connection and with it
          // the stored function. The dialog is gone before the callback runs, so the callback may
          // open another.
          auto cb = *static_cast<std::function<void(bool)>*>(data);
          // Closing the dialog by other means than the confirm button counts as a refusal.
          bool confirmed = response == GTK_RESPONSE_ACCEPT;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (cb) guarded("dialog answer", [&] { cb(confirmed); });
        }),
        answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show(box);
  });
}

// Call it from a thread other than the main loop's: it waits for a task that only the loop can
// run, and on the loop's own thread the wait would just last until kClearLimit.
void GtkShell::stop_writing_data() {
  // Set ahead of the posted task, so that window states stop being saved at once. run also looks
  // at it to end the engine's helpers.
  writing_stopped_ = true;
  // No page loaded from now on goes into the disk cache, and what the engine stored is dropped
  // before the caller deletes the directory, so that the two deletions do not meet.
  using Cleared = std::shared_ptr<std::promise<void>>;
  // Shared between this call and the callback, because the clearing may finish after the wait has
  // given up and the promise must still exist then.
  auto cleared = std::make_shared<std::promise<void>>();
  post([this, cleared] {
    if (context_ != nullptr) webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (data_manager_ == nullptr) return cleared->set_value();
    webkit_website_data_manager_clear(
        data_manager_, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* manager, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Cleared> done(static_cast<Cleared*>(data));
          // The outcome is not looked at; a failed clearing releases the waiting caller just as a
          // successful one does.
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
          (*done)->set_value();
        },
        new Cleared(cleared));
  });
  // The result of the wait is ignored, so returning does not prove that the data is gone.
  cleared->get_future().wait_for(kClearLimit);
}

void GtkShell::open_url(std::string_view url) {
  // Checked before posting, so the caller gets this error directly. A failed launch happens later
  // on the loop and is only logged.
  if (!is_openable_url(url)) throw base::Error("only http, https and mailto addresses are opened outside the app");
  post([target = std::string(url)] {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      std::fprintf(stderr, "desktop shell: failed to open %s: %s\n", target.c_str(),
                   error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
    }
  });
}

}  // namespace torvel::platform::gtk
