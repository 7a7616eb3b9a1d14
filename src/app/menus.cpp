/*
 * Builds the menu bar as plain data and turns the id of a chosen item back into an action. The two
 * halves are tied together only by the id strings, and everything that depends on the running
 * application comes through the MenuActions functions, which may be unset or return nothing; the
 * item then has no effect.
 */
#include "app/menus.hpp"

#include <array>
#include <exception>
#include <utility>

#include "app/windows.hpp"

namespace torvel::app {
namespace {

using platform::MenuItem;

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPages{{
    {"server-change", "/__torvel/connect"},
    {"server-local", "/__torvel/local"},
    {"server-agents", "/__torvel/coding-agents"},
    {"server-status", "/__torvel/status"},
    {"server-cli", "/__torvel/cli"},
    {"server-uninstall", "/__torvel/uninstall"},
}};

// An empty text counts as blank too, since the search finds nothing in it.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::vector<MenuItem> build_app_menus(const MenuOptions& options) {
  std::vector<MenuItem> server{
      MenuItem::item("server-change", "Servers…", "CmdOrCtrl+Shift+K"),
      MenuItem::item("server-local", "This Computer’s Server…"),
      MenuItem::item("server-agents", "Coding Agents…"),
      MenuItem::item("server-status", "Connection Status…"),
      MenuItem::item("server-browser", "Open in Browser"),
      MenuItem::separator(),
      MenuItem::item("reload", "Reload", "CmdOrCtrl+R"),
      MenuItem::separator(),
      MenuItem::item("server-cli", "Install Command-Line Tool…"),
      MenuItem::item("server-uninstall", "Uninstall " + options.product_name + "…"),
  };
  // The separators stand at indexes 5 and 7, so 8 lands just before the command-line tool item;
  // adding or removing an item above them shifts this number.
  if (options.updates_supported) {
    // Directly after the second separator.
    server.insert(server.begin() + 8, MenuItem::item(std::string(kCheckForUpdatesId), "Check for Updates…"));
  }
  std::vector<MenuItem> menus = platform::standard_menus(options.product_name);
  menus.push_back(MenuItem::submenu("Server", std::move(server)));
  if (!is_blank(options.crash_report_endpoint)) {
    menus.push_back(MenuItem::submenu(
        "Privacy", {MenuItem::check(std::string(kCrashReportsId), "Send Crash Reports",
                                    !options.crash_reports_disabled_by_env, options.crash_reports_enabled)}));
  }
  return menus;
}

void on_menu_event(platform::Shell& shell, const MenuActions& actions, std::string_view id) {
  try {
    if (id == kCrashReportsId) {
      // The shell toggled the item already; its state is the switch.
      std::optional<bool> checked = shell.menu_item_checked(kCrashReportsId);
      // No value means the shell could not tell the item's state, and the setting is then left
      // alone.
      if (checked && actions.crash_reports) actions.crash_reports(*checked);
      return;
    }
    if (id == kCheckForUpdatesId) {
      if (actions.update_item) actions.update_item();
      return;
    }
    // The items above work without a main window; those below act on it or are dropped when it is
    // gone.
    if (!shell.has_window(kMainLabel)) return;
    if (id == "reload") {
      shell.eval(kMainLabel, "location.reload()");
      return;
    }
    if (id == "server-browser") {
      std::optional<std::string> target = actions.forward_target ? actions.forward_target() : std::nullopt;
      if (target) shell.open_url(*target);
      return;
    }
    for (const auto& [page_id, path] : kPages) {
      if (id != page_id) continue;
      std::optional<std::string> origin = actions.origin ? actions.origin() : std::nullopt;
      if (origin) shell.navigate(kMainLabel, *origin + std::string(path));
      return;
    }
  } catch (const std::exception&) {
    // A failed navigation, script or browser launch changes nothing.
  }
}

}  // namespace torvel::app
