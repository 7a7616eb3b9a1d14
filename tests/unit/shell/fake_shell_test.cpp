/*
 * Checks that the fake shell keeps the order that application code depends on: ready, posted
 * tasks, a request to exit once the last window closes, then the exit itself. The handler gets
 * events by reference and can hold off the exit through prevent_exit. The menu test needs no
 * running loop.
 */
#include "platform/fake_shell.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace torvel::platform {
namespace {

WindowOptions labelled(std::string label) {
  WindowOptions w;
  w.label = std::move(label);
  return w;
}

// The fake's event loop follows the real shell's rules that application code relies on.
TEST(FakeShellLoop, ClosingTheLastWindowAsksBeforeTheLoopEnds) {
  FakeShell shell;
  std::vector<std::string> events;
  int code = shell.run([&](RunEvent& e) {
    switch (e.kind) {
      case RunEvent::Kind::kReady:
        events.push_back("ready");
        shell.create_window(labelled("a"));
        shell.create_window(labelled("b"));
        shell.post([&] {
          shell.close("a");
          shell.close("b");  // the last one: asked, kept running
          // Joining inside a loop task works only because post returns without waiting for its
          // task; otherwise both threads would wait for each other.
          std::thread([&] { shell.post([&] { shell.exit(4); }); }).join();
        });
        break;
      case RunEvent::Kind::kExitRequested:
        events.push_back("exit requested");
        // Keeps the loop alive without windows. The explicit exit(4) later doesn't ask again, so
        // the list holds a single request.
        e.prevent_exit = true;
        break;
      case RunEvent::Kind::kExit:
        events.push_back("exit " + std::to_string(e.exit_code));
        break;
    }
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit requested", "exit 4"}));
}

TEST(FakeShellLoop, AMenuClickTogglesACheckItemBeforeTheHandlerRuns) {
  FakeShell shell;
  shell.set_menu_bar({MenuItem::submenu("P", {MenuItem::check("c", "C", true, false), MenuItem::check("d", "D", false, false)})});
  std::vector<std::string> seen;
  // c starts unchecked, so a + on its first click shows that the toggle came before this handler.
  shell.on_menu_event([&](std::string_view id) { seen.push_back(std::string(id) + (*shell.menu_item_checked(id) ? "+" : "-")); });
  shell.click_menu("c");
  shell.click_menu("d");  // disabled: no click
  shell.click_menu("c");
  EXPECT_EQ(seen, (std::vector<std::string>{"c+", "c-"}));
  // Clicks and state lookups go by id alone, so two items can't share one.
  EXPECT_THROW(shell.set_menu_bar({MenuItem::item("x", "X"), MenuItem::item("x", "Y")}), std::exception);
}

}  // namespace
}  // namespace torvel::platform
