#pragma once
// The update checks: the periodic loop, a manual check, the release decision, the download
// into a pending update, the ready dialog and the installation (at once, or at exit).

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/updates/update_state.hpp"
#include "base/time.hpp"
#include "platform/shell.hpp"

namespace torvel::app::updates {

struct UpdaterConfig {
  std::string endpoint;  // https URL of the feed
  std::string pubkey;    // base64 of a minisign public-key file
};

// The configuration when `endpoint` parses as a URL with the scheme "https"; else none.
std::optional<UpdaterConfig> make_updater_config(std::string_view endpoint, std::string_view pubkey);
// From the build settings.
std::optional<UpdaterConfig> updater_config();

// What the checks need of the updater. Each operation throws base::Error on failure.
class Updater {
 public:
  virtual ~Updater() = default;
  // The release when the feed offers a version higher than the running one.
  virtual std::optional<Release> check() = 0;
  // Downloads, verifies and unpacks the release's package.
  virtual PendingUpdate download(const Release& release) = 0;
  virtual void install(const PendingUpdate& update) = 0;
};
using UpdaterFactory = std::function<std::unique_ptr<Updater>(const UpdaterConfig&)>;

struct UpdateContext {
  platform::Shell* shell = nullptr;
  std::string product_name;     // "Torvel"
  std::string running_version;  // "0.22.1"
  std::shared_ptr<UpdateState> state;  // none: no update state registered
  std::function<std::optional<UpdaterConfig>()> config = updater_config;
  UpdaterFactory make_updater;
  std::function<void(std::string_view line)> log;  // standard error by default
  // Set when the application stops: a running download gives up.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

void show_up_to_date_dialog(UpdateContext& ctx);
// One check; ends by itself (after the download it may start).
void check_for_updates(UpdateContext& ctx, bool manual);
void manual_update_check(UpdateContext& ctx);
// 20 s, a check, then every 4 hours after the previous check ended, until `stop`.
void update_check_loop(UpdateContext& ctx, base::Sleeper& sleeper, const std::atomic<bool>& stop);

void show_update_ready_dialog(UpdateContext& ctx, const std::string& version, bool required);
void install_update_and_restart(UpdateContext& ctx, bool required, bool confirmed);
// On the exit event: installs a pending update; a failure is one line on standard error.
void install_pending_update_on_exit(UpdateContext& ctx, const platform::RunEvent& event);

// The threads the checks run on. Stopping wakes the loop's sleep and joins every thread.
class UpdateTasks {
 public:
  explicit UpdateTasks(UpdateContext& ctx, base::Sleeper* sleeper = nullptr);
  ~UpdateTasks();
  UpdateTasks(const UpdateTasks&) = delete;
  UpdateTasks& operator=(const UpdateTasks&) = delete;

  void start_loop();
  void spawn_manual_check();
  void stop();

 private:
  class Sleep;
  UpdateContext& ctx_;
  std::unique_ptr<Sleep> own_sleeper_;
  base::Sleeper* sleeper_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace torvel::app::updates
