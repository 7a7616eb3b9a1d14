#pragma once
// The application's update state: the install id, what the update menu item shows, the
// downloaded update waiting to be installed, and the item itself.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/shell.hpp"

namespace torvel::app::updates {

struct UpdateMenuState {
  enum class Kind { kIdle, kChecking, kDownloading, kReady };
  Kind kind = Kind::kIdle;
  std::string version;    // Downloading, Ready: the offered version
  bool required = false;  // Ready

  static UpdateMenuState idle() { return {}; }
  static UpdateMenuState checking() { return {Kind::kChecking, {}, false}; }
  static UpdateMenuState downloading(std::string v) { return {Kind::kDownloading, std::move(v), false}; }
  static UpdateMenuState ready(std::string v, bool required) { return {Kind::kReady, std::move(v), required}; }
  friend bool operator==(const UpdateMenuState&, const UpdateMenuState&) = default;
};

// "Check for Updates…", "Checking for Updates…", "Downloading Update {}…", "Restart to Update to {}…".
std::string update_item_text(const UpdateMenuState& state);
// Idle and Ready.
bool update_item_enabled(const UpdateMenuState& state);

// A release the feed offers.
struct Release {
  std::string version;          // the offered version
  std::string running_version;
  base::Json feed;              // the whole feed object
  std::string url;              // the package
  std::string signature;        // base64 of a minisign signature file
};

// A downloaded, verified and unpacked update.
struct PendingUpdate {
  Release release;
  std::filesystem::path package;  // the downloaded file
  std::filesystem::path staged;   // the unpacked install folder, beside the installed one
};

class UpdateState {
 public:
  explicit UpdateState(std::string install_id) : install_id_(std::move(install_id)) {}

  const std::string& install_id() const { return install_id_; }

  UpdateMenuState menu_state() const;
  // Idle becomes Checking in one locked step; false (and no change) in any other state.
  bool begin_check();
  // Changes the item (forwarded to the main thread), then stores the state; the two locks are
  // never held together.
  void set_menu_state(const UpdateMenuState& state);

  // The update item: its shell and id. Absent when updates are not supported.
  void set_menu_item(platform::Shell* shell, std::string id);

  void put_pending(PendingUpdate update);
  std::optional<PendingUpdate> take_pending();

 private:
  void show_on_item(const UpdateMenuState& state);

  const std::string install_id_;
  mutable std::mutex state_mutex_;
  UpdateMenuState state_;
  std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
  std::mutex item_mutex_;
  platform::Shell* item_shell_ = nullptr;
  std::string item_id_;
};

}  // namespace torvel::app::updates
