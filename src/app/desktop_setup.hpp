#pragma once
// Desktop set-up: everything the application needs before its first window shows (menus,
// settings, the local stack context, the active server, the install id, the loopback listener,
// the shared server state and its task, the two windows), and the servers-changed callback.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "app/updates/desktop_updates.hpp"
#include "app/windows.hpp"
#include "base/time.hpp"
#include "local/docker_search.hpp"
#include "platform/app_location.hpp"
#include "platform/shell.hpp"
#include "server/io_runtime.hpp"
#include "server/server_state.hpp"
#include "uninstall/uninstall_steps.hpp"

namespace torvel::ui_assets {
struct GeneratedContext;
}

namespace torvel::app {

// The command-line tool's file name in the resource folder.
inline constexpr std::string_view kCliToolName = "torvel";

// What set-up takes from the system, replaceable in tests.
struct DesktopSystem {
  const platform::AppLocation* location = &platform::system_app_location();
  local::EnvLookup env = local::process_env;
  base::Sleeper* sleeper = nullptr;  // the splash timer's; none: real time, cut short at exit
  std::string crash_report_endpoint;
};

// Sleeps in real time until stopped; once stopped every sleep returns at once.
class StoppableSleeper : public base::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override;
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The application handle: what set-up builds and the callbacks reach.
class DesktopApp {
  // First, so that it stops last: everything below may hold work queued on it.
  server::IoRuntime runtime_{2};

 public:
  DesktopApp(platform::Shell& shell, std::string identifier, std::string product_name, DesktopSystem system = {});
  ~DesktopApp();  // stops and joins the splash timer
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  platform::Shell& shell() { return shell_; }
  const std::string& identifier() const { return identifier_; }
  const std::string& product_name() const { return product_name_; }
  const DesktopSystem& system() const { return system_; }
  // The folder named by the identifier under the roaming application-data folder.
  const std::optional<std::filesystem::path>& app_data_dir() const { return app_data_dir_; }
  const std::optional<std::filesystem::path>& config_path() const { return config_path_; }
  server::IoRuntime& runtime() { return runtime_; }
  WindowReveal& reveal() { return reveal_; }

  // Filled by set-up.
  server::ServerState state;
  std::string origin;  // "http://127.0.0.1:{port}"
  std::string install_id;
  std::unique_ptr<updates::DesktopUpdates> updates;  // stopped before the shell goes

  // The data folders a finished uninstall deleted, to delete again once the shell and its web
  // engine have ended (any thread).
  void delete_after_exit(uninstall::DataFolders folders);
  std::optional<uninstall::DataFolders> take_delete_after_exit();

 private:
  friend void setup_app(DesktopApp& app);
  platform::Shell& shell_;
  std::string identifier_;
  std::string product_name_;
  DesktopSystem system_;
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<std::filesystem::path> config_path_;
  WindowReveal reveal_;
  StoppableSleeper timer_sleeper_;
  std::thread splash_timer_;
  std::mutex uninstalled_mutex_;
  std::optional<uninstall::DataFolders> uninstalled_;
};

// Runs once on the main thread before the event loop. Throws base::Error when the menus, the
// listener or a window cannot be built.
void setup_app(DesktopApp& app);

// The application's run-event handler: installs a pending update on exit.
void on_run_event(DesktopApp& app, platform::RunEvent& event);

// The saved servers' URLs; texts the address rule refuses are skipped, the order is kept.
std::vector<base::Url> server_urls_from_config(const std::vector<std::string>& texts);

// Moves the legacy `server_url` into `servers` (unless listed) and `active` (unless set).
void fold_legacy_server_url(DesktopConfig& config);

// The first rule that applies: the environment's server, "local", the saved active server,
// this computer when its stack has an ".env", else none.
server::ActiveServer choose_active_server(const std::optional<std::string>& env_server_url,
                                          const std::optional<std::string>& active, bool has_local_stack_env);

bool has_local_stack_env(const std::filesystem::path& stack_dir);

// The local stack context; none when the application data folder cannot be named (its data
// never goes to a shared temporary folder).
std::shared_ptr<local::LocalStack> new_local_stack(DesktopApp& app, std::optional<std::uint16_t> saved_local_port);
// The same from its parts: the application data folder, the resource folder, the environment.
std::shared_ptr<local::LocalStack> new_local_stack(const std::optional<std::filesystem::path>& app_data_dir,
                                                   const std::filesystem::path& resources, const local::EnvLookup& env,
                                                   std::optional<std::uint16_t> saved_local_port,
                                                   std::function<void(std::uint16_t)> on_local_port_changed);

std::optional<std::filesystem::path> resource_cli_path(const std::optional<std::filesystem::path>& resources);
// The data folders of the identifier and of its legacy identifier.
std::vector<std::filesystem::path> data_dirs(std::string_view identifier);
// The names those folders have: the identifier, then its legacy identifier when it has one.
std::vector<std::string> data_dir_names(std::string_view identifier);

// Saves the servers and the active server; clears the main webview's browsing data when the
// active server changed.
void on_servers_changed(DesktopApp& app, const std::vector<base::Url>& servers, const server::ActiveServer& active);

}  // namespace torvel::app
