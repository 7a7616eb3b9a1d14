// Real processes capturing into one state directory: killed at random moments, and racing on
// one session.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/capture/watermark.hpp"
#include "support/coding_agent_events.hpp"
#include "support/temp_dir.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;

base::Command worker(std::vector<std::string> args) {
  return base::Command{TORVEL_BINARY_DIR "/tests/capture_worker", std::move(args)};
}

std::vector<std::string> queued_lines(const std::string& out) {
  std::vector<std::string> ids;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("queued ", 0) == 0 && line.size() == 7 + 36) ids.push_back(line.substr(7));
  }
  return ids;
}

class CaptureProcesses : public ::testing::Test {
 protected:
  void SetUp() override { test::install_agent(AgentKind::Claude); }

  // Every record file parses; returns the event ids found, by file stem.
  std::set<std::string> check_queue_files() {
    std::set<std::string> ids;
    for (const auto& path : list_record_files(dir / "queue")) {
      const QueueRecord r = parse_queue_record(base::read_file(path));  // throws on a torn file
      EXPECT_EQ(path.stem().string(), r.event.event_id);
      ids.insert(r.event.event_id);
    }
    return ids;
  }

  // Runs the worker with `args` again and again. Each round waits for the worker's own word that
  // it is capturing (its first "queued" lines, 1 to 3 of them), then kills it after a random
  // further 0..max_delay_ms: a random moment of its capture loop, however slow the machine.
  // After each kill, every turn it reported or recorded in the watermark has a whole record on
  // disk.
  std::set<std::string> kill_rounds(const std::vector<std::string>& args, int rounds, int max_delay_ms) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> lines_before_kill(1, 3);
    std::uniform_int_distribution<int> delay_us(0, max_delay_ms * 1000);

    std::set<std::string> accepted;
    for (int round = 0; round < rounds; ++round) {
      const int wanted = lines_before_kill(rng);
      const auto delay = std::chrono::microseconds(delay_us(rng));
      std::mutex mu;
      std::condition_variable_any signalled;
      int seen = 0;
      std::stop_source kill;
      // Kills once the worker said it is capturing; ends without killing when the round is over.
      std::jthread killer([&](std::stop_token round_over) {
        std::unique_lock lock(mu);
        if (!signalled.wait(lock, round_over, [&] { return seen >= wanted; })) return;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        kill.request_stop();
      });

      base::RunOptions options;
      options.stop = kill.get_token();
      options.on_stdout_line = [&](std::string_view line) {
        for (auto& id : queued_lines(std::string(line))) {
          accepted.insert(id);
          std::lock_guard lock(mu);
          ++seen;
        }
        signalled.notify_all();
        return true;
      };
      const base::RunResult run = base::run_process(worker(args), options);
      killer.request_stop();
      killer.join();
      EXPECT_TRUE(run.stopped) << "worker ended by itself: " << run.stderr_text;

      const std::set<std::string> on_disk = check_queue_files();
      for (const auto& id : accepted) EXPECT_TRUE(on_disk.contains(id)) << "accepted turn missing: " << id;
      // The records are durable before the watermark names their turns.
      const auto w = read_watermark(watermark_paths(dir.path(), "claude", args[1]).watermark);
      if (w.captured_turn_ids) {
        for (const auto& turn : *w.captured_turn_ids) {
          EXPECT_TRUE(on_disk.contains(stable_event_id("claude", args[1], turn))) << "recorded turn missing: " << turn;
        }
      }
    }
    return accepted;
  }

  test::TempHome home;
  test::TempDir dir;
  test::ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", dir.path().string()};
};

TEST_F(CaptureProcesses, KilledAtRandomMomentsLosesNothingAccepted) {
  EXPECT_GT(kill_rounds({"grow", "crash"}, 20, 250).size(), 0u);
}

TEST_F(CaptureProcesses, KilledDuringManyTurnCapturesLosesNothing) {
  const std::set<std::string> accepted = kill_rounds({"many", "bulk", "200"}, 10, 500);
  const auto w = read_watermark(watermark_paths(dir.path(), "claude", "bulk").watermark);
  const std::size_t recorded = w.captured_turn_ids ? w.captured_turn_ids->size() : 0;

  // One more capture of more turns than any killed run held: every turn is queued exactly once
  // and the watermark lists each once.
  const std::size_t total = recorded + 300;
  const base::RunResult run = base::run_process(worker({"once", "bulk", std::to_string(total)}));
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  std::set<std::string> expected;
  for (std::size_t i = 0; i < total; ++i) expected.insert(stable_event_id("claude", "bulk", "t" + std::to_string(i)));
  EXPECT_EQ(check_queue_files(), expected);
  for (const auto& id : accepted) EXPECT_TRUE(expected.contains(id)) << id;
  const auto after = read_watermark(watermark_paths(dir.path(), "claude", "bulk").watermark);
  ASSERT_TRUE(after.captured_turn_ids);
  EXPECT_EQ(std::set<std::string>(after.captured_turn_ids->begin(), after.captured_turn_ids->end()).size(), total);
  EXPECT_EQ(after.captured_turn_ids->size(), total);
}

TEST_F(CaptureProcesses, RacingCapturesQueueEachTurnOnce) {
  constexpr int kProcesses = 4;
  constexpr int kTurns = 25;
  std::vector<std::string> outputs(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    threads.emplace_back([&, i] {
      const base::RunResult run = base::run_process(worker({"same", "race", std::to_string(kTurns)}));
      EXPECT_TRUE(run.status.success()) << run.stderr_text;
      outputs[i] = run.stdout_text;
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::string, int> times_queued;
  for (const auto& out : outputs) {
    for (const auto& id : queued_lines(out)) times_queued[id] += 1;
  }
  EXPECT_EQ(times_queued.size(), static_cast<std::size_t>(kTurns));
  for (const auto& [id, n] : times_queued) EXPECT_EQ(n, 1) << id;

  EXPECT_EQ(check_queue_files().size(), static_cast<std::size_t>(kTurns));
  const auto w = read_watermark(watermark_paths(dir.path(), "claude", "race").watermark);
  ASSERT_TRUE(w.captured_turn_ids);
  const std::set<std::string> unique(w.captured_turn_ids->begin(), w.captured_turn_ids->end());
  EXPECT_EQ(unique.size(), w.captured_turn_ids->size());
  EXPECT_EQ(w.captured_turn_ids->size(), static_cast<std::size_t>(kTurns));
}

}  // namespace
}  // namespace torvel::coding_agents
