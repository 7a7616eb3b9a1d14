/*
 * Holds what the checks, the dialogs and the menu share between threads. A state change is posted
 * to the shell for the menu item and stored in state_, while put_pending and take_pending hand
 * over the downloaded update. State, item and pending update have a mutex each, and no method
 * holds two at once.
 */
#include "app/updates/update_state.hpp"

namespace torvel::app::updates {

std::string update_item_text(const UpdateMenuState& state) {
  switch (state.kind) {
    case UpdateMenuState::Kind::kIdle: return "Check for Updates…";
    case UpdateMenuState::Kind::kChecking: return "Checking for Updates…";
    case UpdateMenuState::Kind::kDownloading: return "Downloading Update " + state.version + "…";
    case UpdateMenuState::Kind::kReady: return "Restart to Update to " + state.version + "…";
  }
  return {};
}

bool update_item_enabled(const UpdateMenuState& state) {
  // Ready stays enabled because the item then offers the restart.
  return state.kind == UpdateMenuState::Kind::kIdle || state.kind == UpdateMenuState::Kind::kReady;
}

UpdateMenuState UpdateState::menu_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool UpdateState::begin_check() {
  {
    std::lock_guard lock(state_mutex_);
    if (state_.kind != UpdateMenuState::Kind::kIdle) return false;
    state_ = UpdateMenuState::checking();
  }
  show_on_item(UpdateMenuState::checking());
  return true;
}

void UpdateState::show_on_item(const UpdateMenuState& state) {
  // Text and enabled flag are worked out now and captured by value, so the posted task shows this
  // call's state even if state_ has moved on.
  std::lock_guard lock(item_mutex_);
  if (item_shell_ == nullptr) return;
  // Menu operations belong to the main thread.
  item_shell_->post([shell = item_shell_, id = item_id_, text = update_item_text(state),
                     enabled = update_item_enabled(state)] {
    try {
      shell->set_menu_item_text(id, text);
      shell->set_menu_item_enabled(id, enabled);
    } catch (const std::exception&) {
      // The item keeps what it showed.
    }
  });
}

void UpdateState::set_menu_state(const UpdateMenuState& state) {
  show_on_item(state);
  std::lock_guard lock(state_mutex_);
  state_ = state;
}

void UpdateState::set_menu_item(platform::Shell* shell, std::string id) {
  std::lock_guard lock(item_mutex_);
  item_shell_ = shell;
  item_id_ = std::move(id);
}

void UpdateState::put_pending(PendingUpdate update) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(update);
}

std::optional<PendingUpdate> UpdateState::take_pending() {
  std::lock_guard lock(pending_mutex_);
  // The exchange is what empties the slot: moving from an optional leaves it engaged, and a second
  // take would return a moved-from update.
  return std::exchange(pending_, std::nullopt);
}

}  // namespace torvel::app::updates
