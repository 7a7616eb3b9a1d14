/*
 * Turns the saved settings, the environment and the system's folders into a loopback server with
 * two windows on it. setup_app loads the settings once, completes them with an install id and the
 * bound port, and writes them back before the server state exists; later edits made here go
 * through update_desktop_config. The menu, window and server callbacks hold the DesktopApp by
 * reference and look its parts up when they run, so it has to outlive the event loop and the
 * splash thread. Its destructor ends the local stack's work and the splash timer before the
 * members go.
 */
#include "app/desktop_setup.hpp"

#include "app/crash_reports.hpp"
#include "app/menus.hpp"
#include "app/migration.hpp"
#include "app/navigation.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "local/bundle.hpp"
#include "local/local_actions.hpp"
#include "platform/known_folders.hpp"
#include "server/coding_agents_api/setup_services.hpp"
#include "server/coding_agents_api/signin.hpp"
#include "server/http_server.hpp"
#include "server/pages/server_pages.hpp"
#include "server/server_choice.hpp"
#include "server/ui_assets.hpp"
#include "ui_assets/app_settings.hpp"

namespace torvel::app {

namespace fs = std::filesystem;

// When the system names no roaming folder, app_data_dir_ stays empty; new_local_stack then returns
// null, and set-up leaves the coding agents' state folder at its default.
DesktopApp::DesktopApp(platform::Shell& shell, std::string identifier, std::string product_name, DesktopSystem system)
    : shell_(shell),
      identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      system_(std::move(system)),
      reveal_(shell) {
  if (auto roaming = platform::system_known_folders().roaming_app_data()) app_data_dir_ = *roaming / identifier_;
  config_path_ = desktop_config_path(identifier_);
}

// The predicate makes a spurious wake-up go back to waiting for the rest of the time, and returns
// at once when stop() came before the sleep.
void StoppableSleeper::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, d, [this] { return stopped_; });
}

void StoppableSleeper::stop() {
  {
    // The flag changes under the mutex so that a sleeper that has just tested it and is about to
    // wait cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

DesktopApp::~DesktopApp() {
  // A running local-stack action ends now: its Docker command is killed, its waits return.
  if (state.local_stack) state.local_stack->shutdown();
  // Stopping comes before the join, which would otherwise last for the rest of the sleep. The
  // thread uses this object by reference, so it must have ended before any member is destroyed.
  timer_sleeper_.stop();
  if (splash_timer_.joinable()) splash_timer_.join();
}

void DesktopApp::delete_after_exit(uninstall::DataFolders folders) {
  std::lock_guard lock(uninstalled_mutex_);
  uninstalled_ = std::move(folders);
}

std::optional<uninstall::DataFolders> DesktopApp::take_delete_after_exit() {
  std::lock_guard lock(uninstalled_mutex_);
  // The exchange empties the stored value, so a second call returns nothing; a plain move would
  // leave the optional engaged with moved-from folders.
  return std::exchange(uninstalled_, std::nullopt);
}

std::vector<base::Url> server_urls_from_config(const std::vector<std::string>& texts) {
  std::vector<base::Url> urls;
  for (const auto& text : texts)
    if (auto r = server::normalize_server_address(text); r.url) urls.push_back(std::move(*r.url));
  return urls;
}

void fold_legacy_server_url(DesktopConfig& config) {
  if (!config.server_url) return;
  std::string legacy = std::move(*config.server_url);
  config.server_url.reset();
  // The list gets a copy because the text is still needed for `active` below.
  if (std::find(config.servers.begin(), config.servers.end(), legacy) == config.servers.end())
    config.servers.push_back(legacy);
  if (!config.active) config.active = std::move(legacy);
}

// A text that is refused does not end the search, it falls through to the next rule: an
// environment value that does not normalize leaves the saved choice in force, and a saved address
// that does not normalize leaves the decision to the stack's ".env".
server::ActiveServer choose_active_server(const std::optional<std::string>& env_server_url,
                                          const std::optional<std::string>& active, bool has_local_stack_env) {
  if (env_server_url && base::is_valid_utf8(*env_server_url))
    if (auto r = server::normalize_server_address(*env_server_url); r.url) return server::ActiveServer::remote(*r.url);
  if (active && *active == "local") return server::ActiveServer::local();
  if (active)
    if (auto r = server::normalize_server_address(*active); r.url) return server::ActiveServer::remote(*r.url);
  if (has_local_stack_env) return server::ActiveServer::local();
  return server::ActiveServer::none();
}

bool has_local_stack_env(const fs::path& stack_dir) {
  std::error_code ec;
  // The error_code overload turns a folder that cannot be examined into false instead of an
  // exception during set-up.
  return fs::exists(stack_dir / ".env", ec);
}

std::shared_ptr<local::LocalStack> new_local_stack(const std::optional<fs::path>& app_data_dir, const fs::path& resources,
                                                   const local::EnvLookup& env,
                                                   std::optional<std::uint16_t> saved_local_port,
                                                   std::function<void(std::uint16_t)> on_local_port_changed) {
  if (!app_data_dir) return nullptr;
  // The image name is taken in this order: a non-empty TORVEL_SERVER_IMAGE, the image named by the
  // delivered bundle, the built-in default. It is copied out of `delivered` before that is moved
  // into the stack.
  auto delivered = local::find_delivered_images(resources);
  std::string image;
  if (auto from_env = env("TORVEL_SERVER_IMAGE"); from_env && !from_env->empty())
    image = *from_env;
  else if (delivered)
    image = delivered->bundle.server_image;
  else
    image = local::kDefaultServerImage;
  return std::make_shared<local::LocalStack>(*app_data_dir / "local-stack", std::move(image),
                                             saved_local_port.value_or(local::kDefaultLocalPort),
                                             std::move(on_local_port_changed), std::move(delivered),
                                             local::LocalStackSystem{.env = env});
}

std::shared_ptr<local::LocalStack> new_local_stack(DesktopApp& app, std::optional<std::uint16_t> saved_local_port) {
  auto config_path = app.config_path();
  // The callback captures a copy of the path rather than the application, so it stays valid for as
  // long as the shared stack does.
  return new_local_stack(app.app_data_dir(), app.system().location->resource_dir(), app.system().env,
                         saved_local_port, [config_path](std::uint16_t port) { on_local_port_changed(config_path, port); });
}

std::optional<fs::path> resource_cli_path(const std::optional<fs::path>& resources) {
  if (!resources) return std::nullopt;
  auto path = *resources / kCliToolName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

// With a roaming and a local folder that differ, "com.torvel.oss" gives four paths: two ending in
// that name, then two ending in "com.torvel.desktop". When both bases are the same folder, each
// identifier contributes one path. Whether the folders exist is not checked.
std::vector<fs::path> data_dirs(std::string_view identifier) {
  const auto& folders = platform::system_known_folders();
  std::vector<fs::path> bases;
  if (auto roaming = folders.roaming_app_data()) bases.push_back(*roaming);
  if (auto local_dir = folders.local_app_data()) bases.push_back(*local_dir);
  auto dirs = identifier_data_dirs(identifier, bases);
  if (auto legacy = legacy_identifier(identifier)) {
    auto more = identifier_data_dirs(*legacy, bases);
    dirs.insert(dirs.end(), more.begin(), more.end());
  }
  return dirs;
}

std::vector<std::string> data_dir_names(std::string_view identifier) {
  std::vector<std::string> names{std::string(identifier)};
  if (auto legacy = legacy_identifier(identifier)) names.push_back(*legacy);
  return names;
}

namespace {

// Gives the form in which the settings file keeps the active server, the same that
// choose_active_server reads back: "local", an address, or nothing when there is none.
std::optional<std::string> active_text(const server::ActiveServer& active) {
  if (active.is_local()) return "local";
  if (const auto* url = active.url()) return server::server_url_text(*url);
  return std::nullopt;
}

// TORVEL_UI_DIR replaces the embedded front end only when it is non-empty and valid UTF-8;
// otherwise the embedded one is served.
std::shared_ptr<const server::UiAssets> front_end_source(const DesktopApp& app) {
  auto dir = app.system().env("TORVEL_UI_DIR");
  if (dir && !dir->empty() && base::is_valid_utf8(*dir)) return server::ui_dir_source(*dir);
  return server::embedded_ui_source();
}

void install_menus(DesktopApp& app, bool updates_supported) {
  const bool env_off = crash_reports_disabled_by_env();
  MenuOptions options;
  options.product_name = app.product_name();
  options.updates_supported = updates_supported;
  options.crash_report_endpoint = app.system().crash_report_endpoint;
  options.crash_reports_disabled_by_env = env_off;
  options.crash_reports_enabled = crash_reports_enabled(app.config_path());
  app.shell().set_menu_bar(build_app_menus(options));

  // The menus go up before the rest of set-up has run, so these actions test for an empty origin,
  // a missing server state and a missing updater each time they are called.
  MenuActions actions;
  actions.origin = [&app]() -> std::optional<std::string> {
    if (app.origin.empty()) return std::nullopt;
    return app.origin;
  };
  actions.forward_target = [&app]() -> std::optional<std::string> {
    if (!app.state.active_server) return std::nullopt;
    auto target = server::forward_target(app.state);
    if (!target) return std::nullopt;
    return target->href();
  };
  actions.update_item = [&app] {
    if (app.updates) app.updates->on_menu_item();
  };
  actions.crash_reports = [&app](bool enabled) {
    set_crash_reports(enabled, app.identifier());
    update_desktop_config(app.config_path(), [enabled](DesktopConfig& c) { c.crash_reports = enabled; });
  };
  // The handler keeps its own copy of `actions`, since the local one ends with this function.
  app.shell().on_menu_event([&app, actions](std::string_view id) { on_menu_event(app.shell(), actions, id); });
}

}  // namespace

void on_servers_changed(DesktopApp& app, const std::vector<base::Url>& servers, const server::ActiveServer& active) {
  std::optional<std::string> old_active, new_active = active_text(active);
  // Saved even when nothing changed; serialised with the other writers of this process.
  update_desktop_config(app.config_path(), [&](DesktopConfig& config) {
    // Read inside the update, before the new value overwrites it, so the comparison below is with
    // what the settings held at that moment.
    old_active = config.active;
    config.servers.clear();
    for (const auto& url : servers) config.servers.push_back(server::server_url_text(url));
    config.active = new_active;
  });
  if (old_active == new_active) return;  // the same server, or none before and after
  // The window is looked up when the posted task runs, because it may have come or gone since the
  // change. Editing only the server list never gets here, so browsing data survives it.
  app.shell().post([&app] {
    if (app.shell().has_window(kMainLabel)) app.shell().clear_browsing_data(kMainLabel);
  });
}

void on_run_event(DesktopApp& app, platform::RunEvent& event) {
  if (app.updates) app.updates->on_run_event(event);
}

void setup_app(DesktopApp& app) {
  const fs::path exe = app.system().location->current_exe();
  const bool updates_supported = updates::desktop_updates_supported(exe);
  install_menus(app, updates_supported);
  DesktopConfig config = load_desktop_config(app.config_path());
  fold_legacy_server_url(config);

  auto stack = new_local_stack(app, config.local_port);
  // Without an application data folder there is no stack, and the ".env" rule cannot apply.
  const bool stack_env = stack && has_local_stack_env(stack->stack_dir());
  // The result is not copied into config.active, so the save below does not turn a server given by
  // TORVEL_SERVER_URL into the saved choice.
  const server::ActiveServer chosen = choose_active_server(app.system().env("TORVEL_SERVER_URL"), config.active, stack_env);

  // Generated when the settings hold none; the save further down keeps it, so later starts find
  // the same id.
  if (!config.install_id) config.install_id = base::Uuid::random_v4().to_string();
  app.install_id = *config.install_id;
  app.updates = std::make_unique<updates::DesktopUpdates>(
      app.shell(), app.install_id,
      updates::DesktopUpdateOptions{app.product_name(), ui_assets::settings::kVersion, app.identifier(), exe,
                                    platform::system_known_folders().local_app_data()});
  // The update item is in the menu only under this same condition, so there is nothing to attach
  // to otherwise.
  if (updates_supported) {
    app.updates->attach_menu_item(std::string(kCheckForUpdatesId));
    app.updates->start_loop();
  }

  server::Listener listener = server::bind_local_listener(app.runtime(), config.port);
  // The port really bound, not the one asked for, goes into the settings and the origin. Browsers
  // keep page storage per origin, port included, so another port means separate storage.
  const std::uint16_t port = listener.port();
  config.port = port;
  save_desktop_config(app.config_path(), config);

  if (app.app_data_dir()) coding_agents::set_state_dir_override(*app.app_data_dir() / "coding-agents");

  // Posted to the runtime so that set-up does not wait for the stack to start; the captured
  // shared_ptr keeps the stack alive until the action has been started.
  if (chosen.is_local() && stack)
    app.runtime().post([stack] { local::start_local_action(*stack, local::LocalAction::kStart); });

  // This assignment replaces the whole state, so every field filled below has to come after it.
  app.state = server::new_server_state(app.runtime(), front_end_source(app),
                                       [&app](const std::vector<base::Url>& list, const server::ActiveServer& active) {
                                         on_servers_changed(app, list, active);
                                       });
  std::vector<base::Url> servers = server_urls_from_config(config.servers);
  // A chosen server that is not in the saved list joins the list in memory, for example one from
  // the environment: saved b and chosen a give b, a. The list is set before the active server, so
  // the active one is already in it.
  if (const auto* url = chosen.url(); url && !server::find_saved_server(*url, servers)) servers.push_back(*url);
  app.state.servers->set(std::move(servers));
  app.state.local_stack = stack;
  app.state.active_server->set(chosen);
  app.state.coding_agents = std::make_shared<server::CodingAgentsState>();
  app.state.coding_agents->setup_services = server::integration_setup_services;
  app.state.coding_agents->on_new_signin = [](const server::ServerState& state, const server::ServerSignin&) {
    server::hand_off_signin(state);
  };
  std::optional<fs::path> resources = app.system().location->resource_dir();
  if (auto cli = resource_cli_path(resources)) app.state.cli_tool = std::make_shared<server::CliTool>(server::CliTool{cli});
  app.state.uninstall = std::make_shared<server::UninstallContext>(server::UninstallContext{
      .data_dirs = data_dirs(app.identifier()),
      .quit = [&app] { app.shell().exit(0); },
      .data_dir_names = data_dir_names(app.identifier()),
      .stop_writing_data = [&app] { app.shell().stop_writing_data(); },
      .delete_after_exit = [&app](const uninstall::DataFolders& folders) { app.delete_after_exit(folders); },
      .location = app.system().location,
  });

  // Set before the windows are built from it; the page items of the menu do nothing while it is
  // empty.
  app.origin = "http://127.0.0.1:" + std::to_string(port);
  // Serving starts after the state is filled, so the first request already finds the servers, the
  // stack and the uninstall context.
  server::serve_local_http(std::move(listener), app.state);

  app.shell().create_window(splash_window_options(app.origin, app.product_name()));
  app.shell().create_window(main_window_options(
      app.origin, app.product_name(),
      navigation_policy(app.shell(), app.origin, [&app] { return server::forward_target(app.state); }),
      [&app](platform::PageLoadEvent event, std::string_view) { app.reveal().page_load_hook(event); }));
  app.splash_timer_ = std::thread([&app] {
    app.reveal().splash_timer(app.system().sleeper ? *app.system().sleeper : app.timer_sleeper_);
  });
}

}  // namespace torvel::app
