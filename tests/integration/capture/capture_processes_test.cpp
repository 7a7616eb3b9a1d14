// Real processes capturing into one state directory: killed at random moments, and racing on
// one session.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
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

  test::TempHome home;
  test::TempDir dir;
  test::ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", dir.path().string()};
};

TEST_F(CaptureProcesses, KilledAtRandomMomentsLosesNothingAccepted) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after_ms(5, 250);

  std::set<std::string> accepted;
  for (int round = 0; round < 20; ++round) {
    base::RunOptions options;
    options.time_limit = std::chrono::milliseconds(kill_after_ms(rng));
    const base::RunResult run = base::run_process(worker({"grow", "crash"}), options);
    ASSERT_TRUE(run.timed_out) << "worker ended by itself: " << run.stderr_text;
    for (auto& id : queued_lines(run.stdout_text)) accepted.insert(id);

    const std::set<std::string> on_disk = check_queue_files();
    for (const auto& id : accepted) EXPECT_TRUE(on_disk.contains(id)) << "accepted turn missing: " << id;
    // The queue record is written before the watermark: every recorded turn has its file.
    const auto w = read_watermark(watermark_paths(dir.path(), "claude", "crash").watermark);
    if (w.captured_turn_ids) {
      for (const auto& turn : *w.captured_turn_ids) {
        EXPECT_TRUE(on_disk.contains(stable_event_id("claude", "crash", turn))) << "recorded turn missing: " << turn;
      }
    }
  }
  EXPECT_GT(accepted.size(), 0u);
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
