#pragma once
// The application's Server and Privacy menus, appended to the shell's standard menus, and the
// handler that carries out their items on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace torvel::app {

inline constexpr std::string_view kCheckForUpdatesId = "check-for-updates";
inline constexpr std::string_view kCrashReportsId = "crash-reports";

struct MenuOptions {
  std::string product_name;             // "Torvel"
  bool updates_supported = false;       // adds the update item
  std::string crash_report_endpoint;    // the Privacy menu exists when it is not blank
  bool crash_reports_disabled_by_env = false;
  bool crash_reports_enabled = false;   // the check state at start
};

// The standard menus of the shell followed by Server and (when configured) Privacy.
std::vector<platform::MenuItem> build_app_menus(const MenuOptions& options);

struct MenuActions {
  // The application origin "http://127.0.0.1:{port}", once set-up registered it.
  std::function<std::optional<std::string>()> origin;
  // The active server's URL, or the local stack's when this computer is the active server.
  std::function<std::optional<std::string>()> forward_target;
  // The update item (its state decides between a check and the ready dialog); none: no updater.
  std::function<void()> update_item;
  // The crash-report switch with the new check state (switch the client, save the setting).
  std::function<void(bool enabled)> crash_reports;
};

// Carries out the menu item `id`. Every failure is silent.
void on_menu_event(platform::Shell& shell, const MenuActions& actions, std::string_view id);

}  // namespace torvel::app
