#pragma once
// The desktop application's update machinery: the update state, the configured updater, the
// check threads, and the hooks the menu and the run-event handler call.

#include <filesystem>
#include <memory>
#include <string>

#include "app/updates/update_check.hpp"

namespace torvel::app::updates {

struct DesktopUpdateOptions {
  std::string product_name;
  std::string running_version;
  std::string identifier;                 // names the download folder
  std::filesystem::path executable;       // the running executable
  std::optional<std::filesystem::path> local_app_data;
};

// Updates are supported when the build names an https feed and the executable's folder is an
// in-place install (marker, writable folders). A system package is updated by its package manager.
bool desktop_updates_supported(const std::filesystem::path& executable);

class DesktopUpdates {
 public:
  DesktopUpdates(platform::Shell& shell, std::string install_id, DesktopUpdateOptions options);
  ~DesktopUpdates();  // stops the checks, giving up a running download

  UpdateContext& context() { return ctx_; }
  std::shared_ptr<UpdateState> state() const { return ctx_.state; }

  // The update item, once the menu has it.
  void attach_menu_item(std::string id);
  void start_loop();
  // The item was clicked: a manual check when Idle, the ready dialog again when Ready.
  void on_menu_item();
  void on_run_event(const platform::RunEvent& event);

 private:
  UpdateContext ctx_;
  std::unique_ptr<UpdateTasks> tasks_;
};

}  // namespace torvel::app::updates
