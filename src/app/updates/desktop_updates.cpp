/*
 * Wires one UpdateContext to the check threads of UpdateTasks and routes menu clicks and run
 * events to them. The constructor fills the context, including a factory that builds a FeedUpdater
 * on demand, and creates the tasks from it last, so the context has to be complete by then. A
 * click starts a manual check or reopens the ready dialog, depending on the shared state.
 */
#include "app/updates/desktop_updates.hpp"

#include "app/updates/feed_updater.hpp"
#include "base/error.hpp"
#include "ui_assets/app_settings.hpp"

namespace torvel::app::updates {

bool desktop_updates_supported(const std::filesystem::path& executable) {
  return updater_config().has_value() && in_place_update_supported(executable.parent_path());
}

DesktopUpdates::DesktopUpdates(platform::Shell& shell, std::string install_id, DesktopUpdateOptions options) {
  ctx_.shell = &shell;
  ctx_.product_name = options.product_name;
  ctx_.running_version = options.running_version;
  ctx_.state = std::make_shared<UpdateState>(std::move(install_id));
  FeedUpdaterOptions feed;
  feed.running_version = options.running_version;
  feed.install_dir = options.executable.parent_path();
  feed.executable_name = options.executable.filename().string();
  if (options.local_app_data) feed.download_dir = *options.local_app_data / options.identifier / "updates";
  feed.max_package_bytes = ui_assets::settings::kUpdateMaxPackageBytes;
  // The updater shares the context's cancel flag, so setting that one flag reaches a running
  // fetch.
  feed.cancel = ctx_.cancel;
  ctx_.make_updater = [feed](const UpdaterConfig& config) -> std::unique_ptr<Updater> {
    // Construction succeeds without a local data folder; the error appears only when the factory
    // is called.
    if (feed.download_dir.empty()) throw base::Error("the local application data folder cannot be named");
    return std::make_unique<FeedUpdater>(config, feed);
  };
  tasks_ = std::make_unique<UpdateTasks>(ctx_);
}

DesktopUpdates::~DesktopUpdates() { tasks_->stop(); }

void DesktopUpdates::attach_menu_item(std::string id) { ctx_.state->set_menu_item(ctx_.shell, std::move(id)); }

void DesktopUpdates::start_loop() { tasks_->start_loop(); }

void DesktopUpdates::on_menu_item() {
  const UpdateMenuState state = ctx_.state->menu_state();
  if (state.kind == UpdateMenuState::Kind::kIdle) tasks_->spawn_manual_check();
  else if (state.kind == UpdateMenuState::Kind::kReady) show_update_ready_dialog(ctx_, state.version, state.required);
}

void DesktopUpdates::on_run_event(const platform::RunEvent& event) {
  // The checks are stopped before the exit event can install a pending update.
  if (event.kind == platform::RunEvent::Kind::kExit) tasks_->stop();
  install_pending_update_on_exit(ctx_, event);
}

}  // namespace torvel::app::updates
