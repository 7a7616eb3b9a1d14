/*
 * Checks the menu bar in two stages: which items build_app_menus produces for given options, and
 * what on_menu_event does with an item id. The first tests flatten a submenu into strings and
 * compare them, so a changed text, order, accelerator or enabled state shows in the failure. The
 * dispatch tests install a full bar and a main window in a FakeShell and route its clicks through
 * on_menu_event. They read the effects back from the shell's call log, its opened URLs and the
 * values recorded by the action callbacks.
 */
#include "app/menus.hpp"

#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "platform/fake_shell.hpp"

namespace torvel::app {
namespace {

using platform::FakeShell;
using platform::MenuItem;

// The result points into `menus`, so the vector must outlive it. A temporary is fine as long as
// the result is used up in the same full expression, as the update test does. A missing title
// throws, since there is no item to refer to.
const MenuItem& menu(const std::vector<MenuItem>& menus, std::string_view title) {
  for (const auto& m : menus) {
    if (m.kind == MenuItem::Kind::kSubmenu && m.text == title) return m;
  }
  throw std::runtime_error("no menu " + std::string(title));
}

// "id|text|accelerator" per entry, "-" for a separator.
std::vector<std::string> entries(const MenuItem& submenu) {
  std::vector<std::string> out;
  for (const auto& item : submenu.children) {
    if (item.kind == MenuItem::Kind::kSeparator) {
      out.push_back("-");
    } else {
      // An absent accelerator leaves the third field empty, so such an entry ends in "|". A
      // disabled item gets a fourth field, which without an accelerator reads "||disabled".
      out.push_back(item.id + "|" + item.text + "|" + item.accelerator.value_or("") + (item.enabled ? "" : "|disabled"));
    }
  }
  return out;
}

TEST(AppMenus, ServerMenuWithoutUpdatesHasTenEntries) {
  MenuOptions options;
  options.product_name = "Torvel";
  auto menus = build_app_menus(options);
  // The count is asserted, not just expected, because back() on an empty vector is undefined.
  ASSERT_EQ(menus.size(), 3u) << "standard menus, then Server; no Privacy without an endpoint";
  EXPECT_EQ(menus.back().text, "Server");
  EXPECT_EQ(entries(menu(menus, "Server")), (std::vector<std::string>{
                                                "server-change|Servers…|CmdOrCtrl+Shift+K",
                                                "server-local|This Computer’s Server…|",
                                                "server-agents|Coding Agents…|",
                                                "server-status|Connection Status…|",
                                                "server-browser|Open in Browser|",
                                                "-",
                                                "reload|Reload|CmdOrCtrl+R",
                                                "-",
                                                "server-cli|Install Command-Line Tool…|",
                                                "server-uninstall|Uninstall Torvel…|",
                                            }));
  FakeShell shell;
  EXPECT_NO_THROW(shell.set_menu_bar(menus)) << "ids are unique";
}

TEST(AppMenus, UpdateItemFollowsTheSecondSeparator) {
  MenuOptions options;
  options.product_name = "Torvel";
  options.updates_supported = true;
  auto server = entries(menu(build_app_menus(options), "Server"));
  // Ten entries plus the new one. The separators stay at indexes 5 and 7, the update item takes 8
  // and pushes server-cli from 8 to 9.
  ASSERT_EQ(server.size(), 11u);
  EXPECT_EQ(server[7], "-");
  EXPECT_EQ(server[8], "check-for-updates|Check for Updates…|");
  EXPECT_EQ(server[9], "server-cli|Install Command-Line Tool…|");
}

TEST(AppMenus, PrivacyMenuFollowsTheEndpointAndTheEnvironment) {
  struct Case {
    std::string endpoint;
    bool env_off, enabled;
    // nullopt means that no Privacy menu may appear; otherwise this is its one entry.
    std::optional<std::string> item;
  };
  // An endpoint of white space alone counts as none. Switching reports off by the environment
  // keeps the menu but disables its item.
  const Case cases[] = {
      {"", false, true, std::nullopt},
      {" \t\n", false, true, std::nullopt},
      {"https://crash.example", false, true, "crash-reports|Send Crash Reports|"},
      {"https://crash.example", true, false, "crash-reports|Send Crash Reports||disabled"},
  };
  for (const auto& c : cases) {
    MenuOptions options;
    options.product_name = "Torvel";
    options.crash_report_endpoint = c.endpoint;
    options.crash_reports_disabled_by_env = c.env_off;
    options.crash_reports_enabled = c.enabled;
    auto menus = build_app_menus(options);
    if (!c.item) {
      EXPECT_EQ(menus.back().text, "Server") << c.endpoint;
      continue;
    }
    ASSERT_EQ(menus.back().text, "Privacy");
    EXPECT_EQ(entries(menus.back()), std::vector<std::string>{*c.item});
    EXPECT_EQ(menus.back().children[0].kind, MenuItem::Kind::kCheck);
    EXPECT_EQ(menus.back().children[0].checked, c.enabled);
  }
}

// Holds a shell with every optional menu present and callbacks that record into the members. The
// callbacks read those members at click time, so a test can change the server between two clicks.
class MenuDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    MenuOptions options;
    options.product_name = "Torvel";
    options.updates_supported = true;
    options.crash_report_endpoint = "https://crash.example";
    options.crash_reports_enabled = true;
    shell.set_menu_bar(build_app_menus(options));
    shell.create_window(main_window_options("http://127.0.0.1:47380", "Torvel", {}, {}));
    actions.origin = [] { return std::optional<std::string>("http://127.0.0.1:47380"); };
    actions.forward_target = [this] { return target; };
    actions.update_item = [this] { ++update_clicks; };
    actions.crash_reports = [this](bool on) { crash_switches.push_back(on); };
    // Passes the fixture's own `actions` on each event, so a callback that a test replaces later
    // takes effect at the next click.
    shell.on_menu_event([this](std::string_view id) { on_menu_event(shell, actions, id); });
    // Has to come last: it drops the calls made by the set-up, leaving the log to what a test
    // causes.
    shell.calls.clear();
  }

  FakeShell shell;
  MenuActions actions;
  // Empty means there is no active server.
  std::optional<std::string> target;
  int update_clicks = 0;
  // One value per call, so both the number of switches and their order can be checked.
  std::vector<bool> crash_switches;
};

TEST_F(MenuDispatch, PageItemsNavigateTheMainWindowOnTheOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"server-change", "/__torvel/connect"}, {"server-local", "/__torvel/local"},
      {"server-agents", "/__torvel/coding-agents"}, {"server-status", "/__torvel/status"},
      {"server-cli", "/__torvel/cli"}, {"server-uninstall", "/__torvel/uninstall"},
  };
  for (const auto& [id, path] : cases) {
    // Cleared for each item, because the comparison below expects exactly one call.
    shell.calls.clear();
    shell.click_menu(id);
    EXPECT_EQ(shell.calls, std::vector<std::string>{std::string("navigate main http://127.0.0.1:47380") + path});
  }
  shell.calls.clear();
  // Reload runs a script in the page instead of navigating, so the window stays on whatever
  // address it shows.
  shell.click_menu("reload");
  EXPECT_EQ(shell.calls, std::vector<std::string>{"eval main location.reload()"});
}

TEST_F(MenuDispatch, OpenInBrowserNeedsAnActiveServer) {
  // With no target yet, the click opens nothing and raises no error.
  shell.click_menu("server-browser");
  EXPECT_TRUE(shell.opened_urls.empty());
  target = "http://127.0.0.1:8080/";  // this computer's stack
  shell.click_menu("server-browser");
  EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"http://127.0.0.1:8080/"});
}

TEST_F(MenuDispatch, WithoutTheMainWindowOrTheOriginNothingHappens) {
  // The window is still open here; the missing origin alone must stop the navigation, as there is
  // no address to build.
  actions.origin = [] { return std::optional<std::string>(); };
  shell.click_menu("server-status");
  EXPECT_TRUE(shell.calls.empty());
  shell.close("main");
  shell.calls.clear();
  // A server is set so that its absence can't be what keeps server-browser quiet.
  target = "https://torvel.example/";
  for (const char* id : {"server-change", "reload", "server-browser", "no-such-item"}) {
    // Events go straight to the handler, which also lets an id that is in no menu reach it.
    on_menu_event(shell, actions, id);
  }
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.opened_urls.empty());
}

TEST_F(MenuDispatch, CrashReportItemSwitchesByItsNewCheckState) {
  // The item starts checked from the set-up, so the first click reports false and the second true.
  shell.click_menu("crash-reports");
  shell.click_menu("crash-reports");
  EXPECT_EQ(crash_switches, (std::vector<bool>{false, true}));
  shell.click_menu("check-for-updates");
  EXPECT_EQ(update_clicks, 1);

  // Without the Privacy menu the event finds no item and does nothing.
  MenuOptions plain;
  plain.product_name = "Torvel";
  shell.set_menu_bar(build_app_menus(plain));
  on_menu_event(shell, actions, "crash-reports");
  // Still the two switches from the clicks above.
  EXPECT_EQ(crash_switches.size(), 2u);
}

}  // namespace
}  // namespace torvel::app
