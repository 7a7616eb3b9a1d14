/*
 * Tests how the splash and main windows are created hidden and how WindowReveal chooses the one to
 * show. Three inputs drive it: the main window's page load hook, the splash timer and a second
 * launch. Work they post to the shell waits for run_posted, which the tests call where the main
 * thread would get its turn. The timer runs on the test's own thread with a sleeper that never
 * really waits, so twenty seconds pass at once.
 */
#include "app/windows.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "platform/fake_shell.hpp"

namespace torvel::app {
namespace {

using namespace std::chrono_literals;
using platform::FakeShell;
using platform::PageLoadEvent;

// A sleeper that lets the test act at each point the timer thread would wake up.
struct SteppedSleeper : base::Sleeper {
  // The sum of the sleeps asked for, not clock time.
  std::chrono::nanoseconds elapsed{0};
  std::function<void(std::chrono::nanoseconds)> at;  // after each sleep, with the time so far
  // The callback runs before the timer code goes on, so it sees the state that the previous step
  // left behind.
  void sleep_for(std::chrono::nanoseconds d) override {
    elapsed += d;
    if (at) at(elapsed);
  }
};

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.create_window(splash_window_options("http://127.0.0.1:47380", "Torvel"));
    // The hook forwards load events to `reveal`, as a real main window would need; only the event
    // kind matters, the address is dropped.
    shell.create_window(main_window_options("http://127.0.0.1:47380", "Torvel", {},
                                            [this](PageLoadEvent e, std::string_view) { reveal.page_load_hook(e); }));
  }
  // A window that no longer exists counts as not visible.
  bool visible(std::string_view label) { return shell.window(label) != nullptr && shell.window(label)->visible; }

  // Declared before `reveal`, which is built from it and must be destroyed first.
  FakeShell shell;
  WindowReveal reveal{shell};
};

TEST_F(Windows, BothAreCreatedHiddenWithTheirAddressesAndShapes) {
  const auto* splash = shell.window("splash");
  const auto* main = shell.window("main");
  // Stops the test before a null window is dereferenced below.
  ASSERT_TRUE(splash && main);
  EXPECT_EQ(splash->url, "http://127.0.0.1:47380/__torvel/splash");
  EXPECT_EQ(main->url, "http://127.0.0.1:47380/");
  EXPECT_FALSE(splash->visible || main->visible);
  EXPECT_EQ(splash->options.inner_size, (platform::LogicalSize{360, 240}));
  EXPECT_FALSE(splash->options.decorations || splash->options.resizable || splash->options.focused);
  EXPECT_EQ(splash->options.background, (platform::Rgba{10, 10, 10, 255}));
  // The splash has no load hook, so its own page can't trigger the reveal.
  EXPECT_FALSE(splash->options.on_navigation || splash->options.on_page_load);
  EXPECT_EQ(main->options.inner_size, (platform::LogicalSize{1440, 900}));
  EXPECT_EQ(main->options.min_inner_size, (platform::LogicalSize{1024, 680}));
  EXPECT_EQ(main->title, "Torvel");
}

TEST_F(Windows, APageThatLoadsBeforeTheTimerKeepsTheSplashHidden) {
  SteppedSleeper sleeper;
  sleeper.at = [&](std::chrono::nanoseconds t) {
    shell.run_posted();
    if (t == 400ms) {
      EXPECT_TRUE(visible("main")) << "revealed at 0.2 s";
      EXPECT_FALSE(shell.has_window("splash"));
    }
  };
  // The page finished at 0.2 s, before the timer's first wake-up.
  shell.fire_page_load("main", PageLoadEvent::kStarted, "http://127.0.0.1:47380/");
  shell.run_posted();
  EXPECT_FALSE(reveal.revealed()) << "a started load reveals nothing";
  shell.fire_page_load("main", PageLoadEvent::kFinished, "http://127.0.0.1:47380/");
  shell.run_posted();
  // The page is already shown, so the timer has to notice that at its wake-up and leave the splash
  // alone.
  reveal.splash_timer(sleeper);
  shell.run_posted();
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "show main"), 1) << "revealed once";
  EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "show splash"), 0);
}

TEST_F(Windows, APageThatNeverLoadsShowsTheSplashThenTheMainWindowAtTwentySeconds) {
  SteppedSleeper sleeper;
  std::vector<std::string> seen;
  // Each entry records the visible windows before the timer acts on that wake-up. "400" shows
  // neither window; "20000 splash" shows that the splash came up after the first wake-up and the
  // main window was still hidden at 20 s.
  sleeper.at = [&](std::chrono::nanoseconds t) {
    shell.run_posted();
    seen.push_back(std::to_string(t / 1ms) + (visible("splash") ? " splash" : "") + (visible("main") ? " main" : ""));
  };
  reveal.splash_timer(sleeper);
  EXPECT_EQ(seen, (std::vector<std::string>{"400", "20000 splash"}));
  // The timer posts the final reveal after its last sleep, so one more turn of the main thread is
  // needed.
  shell.run_posted();
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(shell.window("main")->focused);
  EXPECT_FALSE(shell.has_window("splash"));
  // A late page load changes nothing.
  shell.fire_page_load("main", PageLoadEvent::kFinished, "http://127.0.0.1:47380/");
  shell.run_posted();
  EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "show main"), 1);
}

TEST_F(Windows, ASecondLaunchShowsTheSplashBeforeTheRevealAndRestoresTheMainWindowAfter) {
  // The main window is not ready yet, so the splash is brought forward in its place.
  reveal.on_second_instance();
  shell.run_posted();
  EXPECT_TRUE(visible("splash"));
  EXPECT_TRUE(shell.window("splash")->focused);
  EXPECT_FALSE(visible("main"));

  reveal.reveal_main_window();
  shell.minimize("main");
  shell.calls.clear();
  reveal.on_second_instance();
  shell.run_posted();
  // The order counts: the window is restored first, then shown and focused.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  EXPECT_FALSE(shell.window("main")->minimized);
}

}  // namespace
}  // namespace torvel::app
