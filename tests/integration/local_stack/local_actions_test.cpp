// The actions, their step lists and progress, against the fake `docker`.

#include "local/local_actions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/local_stack_fixture.hpp"

namespace torvel::local {
namespace {

using namespace std::chrono_literals;
using testing::StackFixture;
using testing::StackOptions;
using S = LocalStep;

// The first flag adds the two account steps, the second the loading of images. A restart is a stop
// followed by the start's list. A reset includes the account steps even when the flag is false,
// because it deletes the account, and checks Docker a second time when its start begins.
TEST(LocalSteps, ListsOfEachAction) {
  using L = std::vector<LocalStep>;
  EXPECT_EQ(start_steps(true, true), (L{S::kCheckDocker, S::kPrepare, S::kLoadImages, S::kAdminAccount,
                                        S::kStartServices, S::kWaitForServer, S::kSetPassword}));
  EXPECT_EQ(start_steps(false, false), (L{S::kCheckDocker, S::kPrepare, S::kStartServices, S::kWaitForServer}));
  EXPECT_EQ(action_steps(LocalAction::kStop, true, true), (L{S::kStop}));
  EXPECT_EQ(action_steps(LocalAction::kRestart, false, true),
            (L{S::kStop, S::kCheckDocker, S::kPrepare, S::kLoadImages, S::kStartServices, S::kWaitForServer}));
  EXPECT_EQ(action_steps(LocalAction::kReset, false, false),
            (L{S::kCheckDocker, S::kDeleteData, S::kCheckDocker, S::kPrepare, S::kAdminAccount, S::kStartServices,
               S::kWaitForServer, S::kSetPassword}));
}

TEST(LocalSteps, ProgressMovesOnlyForwardAndTheImageCounterStopsAtItsTotal) {
  base::FakeTime time;
  // Three image tags are delivered; their number becomes the counter's total when the loading step
  // is entered.
  StackFixture f({.images = DeliveredImages{"/x.tar", {{"a:1", "b:2", "c:3"}, "b:2"}}, .time = &time});
  auto& stack = *f.stack;
  stack.with_progress([&](std::optional<LocalProgress>& p) {
    // The longest list, and one that holds `kCheckDocker` twice, at 0 and 2: finding a step by its
    // first place alone would send the progress back.
    p = LocalProgress{action_steps(LocalAction::kReset, true, true), 0, time.steady_now(), std::nullopt};
  });
  struct Move {
    LocalStep step;
    std::size_t current;
  };
  // 0, 1, then 0 again at its later place; 5 is not before 3 so it is found further on; a step
  // behind the current one is never gone back to.
  const Move moves[] = {{S::kCheckDocker, 0}, {S::kDeleteData, 1}, {S::kCheckDocker, 2}, {S::kPrepare, 3},
                        {S::kDeleteData, 3},  {S::kLoadImages, 4}};
  for (const auto& m : moves) {
    // Moves the clock before each step, so that a renewed start time can be told from the first
    // one.
    time.advance(1s);
    set_local_progress(stack, m.step, "text " + std::to_string(static_cast<int>(m.step)));
    EXPECT_EQ(stack.progress()->current, m.current) << static_cast<int>(m.step);
    EXPECT_EQ(stack.status(), LocalStackStatus::with(LocalStackState::kWorking,
                                                     "text " + std::to_string(static_cast<int>(m.step))));
  }
  // Entering the loading step has set up the counter; the test never did so itself.
  EXPECT_EQ(stack.progress()->images, (ImageCount{0, 3}));
  // Five images against a total of three.
  for (int i = 0; i < 5; ++i) count_loaded_image(stack);
  EXPECT_EQ(stack.progress()->images, (ImageCount{3, 3}));
  set_local_progress(stack, S::kAdminAccount, "account");
  EXPECT_FALSE(stack.progress()->images) << "the counter shows only while the images load";
  // Without a counter, counting does nothing and does not create one.
  count_loaded_image(stack);
  EXPECT_FALSE(stack.progress()->images);
  // The clock has moved six seconds since the progress was made, so the start time must have been
  // renewed on the way.
  EXPECT_EQ(stack.progress()->started, time.steady_now());
}

TEST(LocalStatus, DebugTextEscapesItsText) {
  EXPECT_EQ(LocalStackStatus::with(LocalStackState::kReady).debug_text(), "Ready");
  EXPECT_EQ(LocalStackStatus::with(LocalStackState::kFailed, "a \"b\" \\ c\nd\x1b").debug_text(),
            "Failed(\"a \\\"b\\\" \\\\ c\\nd\\u{1b}\")");
  EXPECT_EQ(LocalStackStatus::with(LocalStackState::kWorking, "Stopping…").debug_text(), "Working(\"Stopping…\")");
}

TEST(LocalActions, OnlyOneActionRunsAtATime) {
  StackFixture f;
  // Keeps the accepted stop running long enough for the other thread and the restart below to find
  // it busy.
  f.docker.on("compose * stop").delay(1500ms);
  std::atomic<int> started{0};
  // Adds 1 when the action is accepted and 0 when it is refused; the counter is atomic because
  // both threads write to it.
  std::thread a([&] { started += start_local_action(*f.stack, LocalAction::kStop); });
  std::thread b([&] { started += start_local_action(*f.stack, LocalAction::kStop); });
  a.join();
  b.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_FALSE(start_local_action(*f.stack, LocalAction::kRestart)) << "dropped while the stop runs";
  ASSERT_TRUE(f.wait_for_state(LocalStackState::kStopped));
  // The calls are counted after the stop has ended, so a refused action that ran later or queued
  // up would show here.
  EXPECT_EQ(f.docker.joined_calls().size(), 1u);
  EXPECT_EQ(f.stack->log_lines().back(), "Stopped");
}

TEST(LocalActions, StopAndRestartEnds) {
  {
    // Without a docker program the restart ends in its first step, the stop at index 0.
    StackFixture f({.with_docker = false});
    EXPECT_TRUE(start_local_action(*f.stack, LocalAction::kRestart));
    ASSERT_TRUE(f.wait_for_state(LocalStackState::kNoDocker));
    EXPECT_EQ(f.stack->progress()->current, 0u) << "no start was tried";
  }
  {
    StackFixture f;
    f.docker.on("compose * stop").exit(1).err("Cannot connect to the Docker daemon\n");
    start_local_action(*f.stack, LocalAction::kRestart);
    ASSERT_TRUE(f.wait_for_state(LocalStackState::kFailed));
    // The text is the failed step's name followed by Docker's own words, without their line end.
    EXPECT_EQ(f.stack->status().text, "Stopping failed: Cannot connect to the Docker daemon");
    EXPECT_EQ(f.docker.joined_calls().size(), 1u) << "a failed stop ends the restart";
    // Compose runs in the stack's folder and gets the image, port and platform through its
    // environment, in contrast to the reset's `compose down`, which is given neither.
    auto call = f.docker.calls()[0];
    EXPECT_EQ(call.cwd, f.dir().string());
    EXPECT_EQ(call.env["TORVEL_SERVER_IMAGE"], "torvel/server:test");
    EXPECT_EQ(call.env["TORVEL_LOCAL_PORT"], "8080");
    EXPECT_EQ(call.env["TORVEL_PLATFORM"], "linux/amd64");
  }
}

TEST(LocalActions, ResetRemovesAgentsDataAndSettingsThenStartsOver) {
  StackFixture f;
  std::filesystem::create_directories(f.dir());
  std::ofstream(f.dir() / ".env") << "ADMIN_PASSWORD=x\n";
  std::ofstream(f.dir() / ".account-pending");
  // Left over from before the reset, and both have to go: with this account still pending, the
  // start would have no reason to wait for a new one.
  f.stack->set_pending_account(PendingAdminAccount{"old", "Old-password-1"});
  f.stack->set_pending_signin(PendingLocalSignin{"n", "t", 1, {}});
  f.docker.on("info *").out("28.2.2\n");
  // The two ids come back on separate lines and must reach `rm -f` as separate arguments.
  f.docker.on("ps -aq *").out("a1\nb2\n");
  f.docker.on("rm -f a1 b2");
  f.docker.on("compose -p torvel-local down --remove-orphans --volumes");
  // A failing inspect stands for a volume that is not there, as after a real deletion, so the
  // start goes on to ask for a new account.
  f.docker.on("volume inspect *").exit(1);

  ASSERT_TRUE(start_local_action(*f.stack, LocalAction::kReset));
  // This wait is where the new start stops, so the reset is over by then and the files, calls and
  // log can be examined without a race.
  ASSERT_TRUE(f.wait_for_text("Waiting for you to create the admin account…"));
  EXPECT_FALSE(std::filesystem::exists(f.dir() / ".env"));
  EXPECT_FALSE(std::filesystem::exists(f.dir() / ".account-pending"));
  EXPECT_FALSE(f.stack->take_pending_signin());
  const std::vector<std::string> want = {
      "info --format {{.ServerVersion}}",
      "ps -aq --filter network=torvel-local --filter name=torvel-agent-",
      "rm -f a1 b2",
      "compose -p torvel-local down --remove-orphans --volumes",
      "info --format {{.ServerVersion}}",
      "volume inspect --format {{.Name}} torvel-local_postgres-data",
  };
  // Compared as a whole, so the order counts too: agents are removed before the project goes down,
  // as they are attached to its network.
  EXPECT_EQ(f.docker.joined_calls(), want);
  EXPECT_EQ(f.docker.calls()[3].cwd, "/") << "never a shared temp folder";
  EXPECT_TRUE(f.docker.calls()[3].env.empty()) << "found by the project's name alone";
  EXPECT_EQ(f.stack->progress()->current, 4u) << "0, 1, 0, 3, then the account step";
  auto log = f.stack->log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Deleted the local server’s data and settings."), log.end());

  // An exit during the wait ends it at once.
  const auto t0 = std::chrono::steady_clock::now();
  f.stack->shutdown();
  // Measured on the real clock, because this fixture was given no fake one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(LocalActions, ResetFailures) {
  struct Case {
    const char* name;
    std::function<void(StackFixture&)> setup;
    std::string text;
  };
  // Each row fails one stage later than the row before: removing the agents, taking the project
  // down, deleting the settings.
  const Case cases[] = {
      {"agents not removed",
       [](StackFixture& f) {
         // The ids are separated by a space here, not a newline, and still count as two.
         f.docker.on("ps -aq *").out("a1 b2");
         f.docker.on("rm -f *").exit(1).err("boom\n");
       },
       "Removed the 2 agent(s) the local server ran failed: boom"},
      {"compose down fails",
       [](StackFixture& f) {
         // Failing to list the agents does not end the reset; it goes on, and the text reported is
         // that of `compose`.
         f.docker.on("ps -aq *").exit(1);
         f.docker.on("compose *").exit(1).err("no such project\n");
       },
       "Deleting the local server’s data failed: no such project"},
      {"a folder in place of .env",
       [](StackFixture& f) {
         // Succeeds with no output, so there are no agents, and no `rm` rule is needed.
         f.docker.on("ps -aq *");
         f.docker.on("compose *");
         // `.env` is a folder with something in it, which cannot be deleted the way a file is.
         std::filesystem::create_directories(f.dir() / ".env" / "x");
       },
       "Couldn’t delete {dir}/.env: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    StackFixture f;
    f.docker.on("info *");
    c.setup(f);
    start_local_action(*f.stack, LocalAction::kReset);
    ASSERT_TRUE(f.wait_for_state(LocalStackState::kFailed)) << c.name;
    std::string want = c.text;
    // The folder is known only once the fixture exists, so the table holds a placeholder; 5 is its
    // length.
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, f.dir().string());
    EXPECT_EQ(f.stack->status().text, want) << c.name;
  }
}

TEST(DockerDesktop, AStarterIsPolledEveryTwoSecondsFor120Seconds) {
  base::FakeTime time;
  StackFixture f({.time = &time});
  f.docker.on("info *").exit(1).err("not yet\n");
  EXPECT_EQ(start_docker_desktop(f.docker.program(), *f.stack).text, "not yet") << "no starter: at once";
  EXPECT_TRUE(time.sleeps().empty());

  // A copy of the fixture's system, so the second stack keeps the fake clock and differs only in
  // having a starter.
  local::LocalStackSystem system = f.stack->system();
  int starts = 0;
  // Counts its calls and reports success each time.
  system.start_docker_desktop = [&] { return ++starts > 0; };
  LocalStack with_starter(f.dir(), "img", 8080, {}, std::nullopt, system);
  DockerCheck check = start_docker_desktop(f.docker.program(), with_starter);
  EXPECT_FALSE(check.running);
  EXPECT_EQ(check.text, "not yet");
  EXPECT_EQ(starts, 1);
  // The fake clock records the waits without spending them. After 60 sleeps exactly 120 s have
  // passed, which is not yet over the limit, so one more round follows: 61 in all.
  EXPECT_EQ(time.sleeps(), std::vector<std::chrono::nanoseconds>(61, 2s));
  EXPECT_EQ(with_starter.status().text, "Starting Docker…");
}

}  // namespace
}  // namespace torvel::local
