/*
 * Carries an update from the feed to its installation. check_for_updates claims the state with
 * begin_check, asks the updater for a release, applies the policy and goes on to download_release,
 * which stores the pending update and offers a restart. That update is taken later, by the
 * dialog's answer or by the exit event. The menu state doubles as the lock: a check starts only
 * from Idle, so one that ends without a download has to set it back. UpdateTasks supplies the
 * threads and stops them.
 */
#include "app/updates/update_check.hpp"

#include <condition_variable>
#include <cstdio>

#include "app/updates/policy.hpp"
#include "base/error.hpp"
#include "base/url.hpp"
#include "ui_assets/updater_settings.hpp"

namespace torvel::app::updates {
namespace {

constexpr auto kFirstCheckDelay = std::chrono::seconds(20);
constexpr auto kCheckInterval = std::chrono::seconds(14400);

void log_line(UpdateContext& ctx, const std::string& line) {
  if (ctx.log) return ctx.log(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void show_info(UpdateContext& ctx, std::string title, std::string text) {
  if (ctx.shell == nullptr) return;
  platform::MessageDialog dialog;
  dialog.title = std::move(title);
  dialog.text = std::move(text);
  ctx.shell->show_message(std::move(dialog), {});
}

std::string describe(const std::exception& e) { return base::format_exception(e); }

void download_release(UpdateContext& ctx, Updater& updater, const Release& release, bool required, bool manual) {
  try {
    PendingUpdate pending = updater.download(release);
    // Stored before the state becomes Ready and the dialog opens, so that a confirmed restart
    // finds an update to take.
    ctx.state->put_pending(std::move(pending));
  } catch (const std::exception& e) {
    // Left in Downloading, the state would turn away every later check at begin_check.
    ctx.state->set_menu_state(UpdateMenuState::idle());
    log_line(ctx, "update " + release.version + " download failed: " + describe(e));
    if (manual)
      show_info(ctx, "Updates",
                "The update to " + release.version + " couldn’t be downloaded. Try again later.\n\n" + describe(e));
    return;
  }
  ctx.state->set_menu_state(UpdateMenuState::ready(release.version, required));
  show_update_ready_dialog(ctx, release.version, required);
}

void install(UpdateContext& ctx, const PendingUpdate& pending) {
  // The updater that downloaded the package ended with its check, so a new one is built here.
  // Throwing for a missing configuration or factory sends that case through the callers' handling
  // of a failed installation.
  std::optional<UpdaterConfig> config = ctx.config ? ctx.config() : std::nullopt;
  if (!config || !ctx.make_updater) throw base::Error("no updater in this build");
  ctx.make_updater(*config)->install(pending);
}

}  // namespace

std::optional<UpdaterConfig> make_updater_config(std::string_view endpoint, std::string_view pubkey) {
  auto url = base::Url::parse(endpoint);
  // Another scheme, such as http, gives no configuration, and check_for_updates then ends without
  // a request or a message.
  if (!url || url->scheme() != "https") return std::nullopt;
  return UpdaterConfig{url->href(), std::string(pubkey)};
}

std::optional<UpdaterConfig> updater_config() {
  return make_updater_config(ui_assets::settings::update_feed_url(), ui_assets::settings::updater_pubkey());
}

void show_up_to_date_dialog(UpdateContext& ctx) {
  show_info(ctx, "You’re up to date", ctx.product_name + " " + ctx.running_version + " is the newest version.");
}

void check_for_updates(UpdateContext& ctx, bool manual) {
  if (!ctx.state) return;
  // This early test only spares the work of building a configuration; the state can still change
  // before begin_check, which decides.
  if (ctx.state->menu_state().kind != UpdateMenuState::Kind::kIdle) return;
  std::optional<UpdaterConfig> config = ctx.config ? ctx.config() : std::nullopt;
  // Tested before the state is claimed, so leaving here needs no reset to Idle.
  if (!config) return;
  // The test for Idle and the change to Checking are one step, so two checks never both pass.
  if (!ctx.state->begin_check()) return;

  // From here on the state is Checking and belongs to this call: each exit has to move it on or
  // back to Idle.
  std::unique_ptr<Updater> updater;
  std::optional<Release> release;
  try {
    if (!ctx.make_updater) throw base::Error("no updater in this build");
    updater = ctx.make_updater(*config);
    release = updater->check();
  } catch (const std::exception& e) {
    ctx.state->set_menu_state(UpdateMenuState::idle());
    log_line(ctx, "update check failed: " + describe(e));
    if (manual)
      show_info(ctx, "Updates",
                "Torvel couldn’t check for updates. Check your internet connection and try again.\n\n" + describe(e));
    return;
  }
  if (!release) {
    ctx.state->set_menu_state(UpdateMenuState::idle());
    if (manual) show_up_to_date_dialog(ctx);
    return;
  }
  const Policy policy = read_policy(release->feed);
  const bool required = update_required(policy, release->running_version);
  // With a rollout of 10 and bucket 4200, a periodic check declines (4200 is not below 1000) while
  // a manual one takes the release. A manual check that meets a rollout of 0 reports the
  // application as up to date, just as if there were no release.
  if (!take_release(policy, required, manual, ctx.state->install_id(), release->version)) {
    ctx.state->set_menu_state(UpdateMenuState::idle());
    if (manual) show_up_to_date_dialog(ctx);
    return;
  }
  ctx.state->set_menu_state(UpdateMenuState::downloading(release->version));
  download_release(ctx, *updater, *release, required, manual);
}

void manual_update_check(UpdateContext& ctx) { check_for_updates(ctx, true); }

void update_check_loop(UpdateContext& ctx, base::Sleeper& sleeper, const std::atomic<bool>& stop) {
  sleeper.sleep_for(kFirstCheckDelay);
  // Tested after each sleep, so a stop during the first delay ends the loop without a check.
  while (!stop) {
    check_for_updates(ctx, false);
    sleeper.sleep_for(kCheckInterval);
  }
}

void show_update_ready_dialog(UpdateContext& ctx, const std::string& version, bool required) {
  if (ctx.shell == nullptr) return;
  platform::MessageDialog dialog;
  const std::string& name = ctx.product_name;
  if (required) {
    dialog.title = "Update required";
    dialog.text = name + " " + version + " is a required update. Restart now to install it.";
    dialog.cancel_label = "Quit " + name;
  } else {
    dialog.title = "Update ready";
    dialog.text = name + " " + version + " is ready to install. Restart now, or it installs the next time you quit " +
                  name + ".";
    dialog.cancel_label = "Later";
  }
  dialog.confirm_label = "Restart Now";
  // The callback keeps a reference to ctx, which must therefore outlive the dialog. The update
  // itself is not captured but looked up when the answer comes.
  ctx.shell->show_message(std::move(dialog), [&ctx, required](bool confirmed) {
    install_update_and_restart(ctx, required, confirmed);
  });
}

void install_update_and_restart(UpdateContext& ctx, bool required, bool confirmed) {
  if (!confirmed) {
    // The pending update is installed on the way out.
    if (required && ctx.shell != nullptr) ctx.shell->exit(0);
    return;
  }
  if (!ctx.state) return;
  // Taking empties the slot, so when the dialog's answer and the exit event both come, only one of
  // them installs.
  std::optional<PendingUpdate> pending = ctx.state->take_pending();
  if (!pending) return;
  try {
    install(ctx, *pending);
  } catch (const std::exception& e) {
    // The update has left the slot and is not put back; Idle lets a new check download it again.
    ctx.state->set_menu_state(UpdateMenuState::idle());
    show_info(ctx, "Updates", "The update couldn’t be installed.\n\n" + describe(e));
    return;
  }
  if (ctx.shell != nullptr) ctx.shell->restart();
}

void install_pending_update_on_exit(UpdateContext& ctx, const platform::RunEvent& event) {
  if (event.kind != platform::RunEvent::Kind::kExit || !ctx.state) return;
  std::optional<PendingUpdate> pending = ctx.state->take_pending();
  if (!pending) return;
  try {
    install(ctx, *pending);
  } catch (const std::exception& e) {
    // The application is quitting, so the failure goes to the log and not into a dialog.
    log_line(ctx, "update " + pending->release.version + " not installed on quit: " + describe(e));
  }
}

// Real time, cut short when the tasks stop.
class UpdateTasks::Sleep : public base::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting too, so a stop that came earlier ends the sleep at
    // once, and a spurious wake-up does not shorten it.
    cv_.wait_for(lock, d, [this] { return stopped_; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A sleeper passed in takes the place of the own one in the loop. stop() wakes only the own one,
// so the other must return by itself before the join can finish.
UpdateTasks::UpdateTasks(UpdateContext& ctx, base::Sleeper* sleeper)
    : ctx_(ctx), own_sleeper_(std::make_unique<Sleep>()), sleeper_(sleeper ? sleeper : own_sleeper_.get()) {}

UpdateTasks::~UpdateTasks() { stop(); }

void UpdateTasks::start_loop() {
  std::lock_guard lock(mutex_);
  // Tested under the mutex that stop() holds while it takes the list, so no thread can start after
  // that and miss its join.
  if (stop_) return;
  threads_.emplace_back([this] { update_check_loop(ctx_, *sleeper_, stop_); });
}

void UpdateTasks::spawn_manual_check() {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  threads_.emplace_back([this] { manual_update_check(ctx_); });
}

void UpdateTasks::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Swapped out so that the joins run without the mutex; a second stop() finds an empty list.
    threads.swap(threads_);
  }
  // The signals precede the joins: stop_ ends the loop, cancel makes a running download give up,
  // and the sleeper wakes from a wait of up to four hours.
  if (ctx_.cancel) *ctx_.cancel = true;
  own_sleeper_->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace torvel::app::updates
