// `agents import` killed at random moments while it captures and delivers many turns: no record
// is torn, every turn a watermark names is still queued or already at the server,
// imported.json names only sessions whose every turn reached the server, and the next import
// finishes the work.
#include <random>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/capture/watermark.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/import/imported_sessions.hpp"
#include "support/claude_sessions.hpp"
#include "integration/upload/upload_fixture.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;

// Runs the built binary's import under a random time limit and then compares what is on disk with
// what the fake server accepted. The session files are written once in SetUp and imported afresh
// in each round, because fresh_state replaces the state folder and the server. Within a round,
// check_after_kill looks at the state after the killed run and again after an import that is left
// to finish. After the second run the test also wants an empty queue and each session delivered
// and recorded.
constexpr int kSessions = 4;
constexpr int kTurns = 150;

class ImportKilled : public UploadTest {
 protected:
  void SetUp() override {
    sessions = write_claude_sessions(home_.home(), std::vector<int>(kSessions, kTurns));
  }

  // A new state folder bound to a new server (which has seen no event yet): Claude Code connected, the server signed in.
  void fresh_state() {
    // The old folder goes first, so that no queue, watermark or imported.json of the last round
    // survives. The server has to exist before the files below are written, because its URL goes
    // into both.
    fs::remove_all(state_dir);
    round_server = std::make_unique<testing::FakeTorvelServer>();
    base::make_directories(state_dir);
    base::write_file(state_dir / "servers.json",
                     base::Json{{"clusters", {{"server", {{"url", round_server->url()}, {"token", good_token()}}}}}}.dump());
    IntegrationState integration;
    AgentState claude;
    claude.agent_name = "Claude Code on test";
    claude.capture_content = true;
    claude.hook_version = 3;
    claude.binding = InstallationBinding{"server", round_server->url(), *base::Uuid::parse(kPrincipal)};
    integration.agents.emplace("claude", claude);
    write_integration_state(integration);
  }

  base::RunResult import(std::optional<std::chrono::milliseconds> kill_after) {
    base::RunOptions options;
    // With a delay given, the run is cut off there and reports timed_out. Without one, the 120
    // seconds only keep a hang from blocking the test.
    options.time_limit = kill_after.value_or(std::chrono::seconds(120));
    return base::run_process(base::Command{TORVEL_EXE, {"agents", "import"}}, options);
  }

  // What a kill at any moment must leave.
  void check_after_kill() {
    std::set<std::string> queued;
    for (const auto& path : list_record_files(state_dir / "queue")) {
      const QueueRecord r = parse_queue_record(base::read_file(path));  // throws on a torn record
      queued.insert(r.event.event_id);
    }
    for (const auto& path : list_record_files(state_dir / "rejected")) {
      ADD_FAILURE() << "rejected: " << base::read_file(path);
    }
    const std::vector<std::string> accepted_list = round_server->accepted_event_ids();
    const std::set<std::string> accepted(accepted_list.begin(), accepted_list.end());
    const ImportedSessions imported = read_imported_sessions();
    for (const ClaudeSessionFile& s : sessions) {
      const auto w = read_watermark(watermark_paths(state_dir, "claude", s.id).watermark);
      // A watermark without captured turn ids counts as an empty list: a session the killed run
      // had not reached claims nothing.
      for (const auto& turn : w.captured_turn_ids.value_or(std::vector<std::string>{})) {
        // The event id is derived again from agent, session and turn, which links a watermark's
        // turn to the queue and to the server. A turn may be in both places, if the kill fell
        // between acceptance and the removal of its record.
        const std::string id = stable_event_id("claude", s.id, turn);
        EXPECT_TRUE(queued.contains(id) || accepted.contains(id)) << "turn lost: " << s.id << " " << turn;
      }
      // This holds in one direction only. A delivered session that is not yet recorded is fine,
      // since the next import deals with it, but a recorded one with a missing turn would be
      // passed over later.
      if (!imported.sessions.contains(imported_session_key(AgentKind::Claude, s.path.string()))) continue;
      for (const auto& id : s.event_ids) {
        EXPECT_TRUE(accepted.contains(id)) << "recorded before delivery: " << s.id << " " << id;
      }
    }
  }

  test::ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};  // the sessions are under HOME
  std::vector<ClaudeSessionFile> sessions;
  std::unique_ptr<testing::FakeTorvelServer> round_server;
};

TEST_F(ImportKilled, KilledAtRandomMomentsLosesNothingAndTheNextImportFinishes) {
  // The seed differs on each run and is shown with a failure, so the same kill times can be drawn
  // again by setting it here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after_ms(20, 1500);

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fresh_state();
    const base::RunResult killed = import(std::chrono::milliseconds(kill_after_ms(rng)));
    ASSERT_NO_FATAL_FAILURE(check_after_kill());
    // The import may finish before its kill time comes, and then it must have succeeded by itself.
    if (!killed.timed_out) EXPECT_EQ(killed.status.code, 0) << killed.stderr_text;

    const base::RunResult again = import(std::nullopt);
    ASSERT_EQ(again.status.code, 0) << again.stderr_text;
    // Progress is redrawn with carriage returns, so the text from the last one on is the final
    // state. The number of queued turns is left open, because it depends on how many the killed
    // run had already captured.
    const std::string last = again.stderr_text.substr(again.stderr_text.rfind('\r'));
    EXPECT_TRUE(std::regex_match(last, std::regex(fmt::format("\r{0} of {0} session\\(s\\) read, \\d+ turn\\(s\\) queued, 0 waiting to send", kSessions))))
        << last;
    check_after_kill();
    EXPECT_TRUE(list_record_files(state_dir / "queue").empty());
    const std::vector<std::string> accepted_list = round_server->accepted_event_ids();
    // A set drops repeats, so this checks that each turn arrived, not that it arrived once.
    const std::set<std::string> accepted(accepted_list.begin(), accepted_list.end());
    const ImportedSessions imported = read_imported_sessions();
    for (const ClaudeSessionFile& s : sessions) {
      for (const auto& id : s.event_ids) EXPECT_TRUE(accepted.contains(id)) << s.id << " " << id;
      EXPECT_TRUE(imported.sessions.contains(imported_session_key(AgentKind::Claude, s.path.string()))) << s.id;
    }
  }
}

}  // namespace
}  // namespace torvel::coding_agents
