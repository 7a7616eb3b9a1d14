/*
 * Feeds OpenCode session reports to the report command and checks what it puts in the queue. Each
 * test sets up a temporary home and state folder and installs the agent, then runs the command
 * with a payload and reads the queued records back from disk. The payloads are built from a stored
 * session database, taken ready-made from fixtures, or malformed on purpose. Successful reports
 * also start a sync in the background, which those tests wait for before their folders go away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/agents/opencode/opencode_store.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/coding_agent_events.hpp"
#include "support/report_run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace opencode = torvel::coding_agents::agents::opencode;
using torvel::base::read_file;
using torvel::test::ReportRun;

namespace {

// The payload's path lies directly in the given folder, outside its queue folder, so queued() does
// not count it even when that folder is the state folder.
ReportRun report(const fs::path& dir, const std::string& payload) {
  return torvel::test::run_report("opencode", dir / "payload.json", payload);
}

// The events waiting for the test destination, parsed. They come in directory order, which is
// unspecified, so callers must not rely on their position.
std::vector<torvel::base::Json> queued(const fs::path& state) {
  std::vector<torvel::base::Json> out;
  fs::path dir = state / "queue" / torvel::coding_agents::queue_dir_name(torvel::test::destination());
  // No folder means that nothing was queued, as after a refused report; iterating over a missing
  // folder would throw.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") out.push_back(torvel::base::parse_json(read_file(e.path())));
  }
  return out;
}

}  // namespace

// Reports rebuilt from the store the real CLI wrote, as the session-report plugin sends them.
TEST(OpenCodeReport, RealSessionsQueueTheirTurnsAndStartSync) {
  torvel::test::TempHome home;
  torvel::test::TempDir state;
  // Set before the first report, so that the processes started from here inherit the folder that
  // queued() reads.
  torvel::test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.path().string()};
  torvel::test::TempDir work;
  torvel::test::AdoptedProcesses adopted;  // the `agents sync` runs the reports start
  // A copy, so that work on the store leaves the fixture in the source tree alone.
  fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/opencode/opencode.db", work / "opencode.db");
  torvel::test::install_agent(torvel::coding_agents::AgentKind::OpenCode);

  auto listing = opencode::list_opencode_sessions(work / "opencode.db");
  ASSERT_EQ(listing.sessions.size(), 3u);
  std::size_t runs = 0;
  for (const auto& row : listing.sessions) {
    const std::string payload = opencode::opencode_report_text(opencode::build_opencode_report(row, *listing.db));
    ReportRun run = report(work.path(), payload);
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("+00:00 "), std::string::npos) << run.out;
    // Each session adds exactly one record, so the count goes 1, 2, 3; the check after the
    // repeated report compares with the same number.
    EXPECT_EQ(queued(state.path()).size(), ++runs);
    // The plugin reports again at the next idle: nothing new.
    ASSERT_EQ(report(work.path(), payload).code, 0);
    EXPECT_EQ(queued(state.path()).size(), runs);
  }
  int children = 0;
  for (const auto& record : queued(state.path())) {
    const auto& event = record["event"];
    EXPECT_EQ(event["source"]["agent_id"], "opencode");
    EXPECT_EQ(event["turn"]["response"], "All done.");
    EXPECT_EQ(event["turn"]["llm_calls"].size(), 2u);
    EXPECT_EQ(event["turn"]["llm_calls"][0]["model"], "m1");
    EXPECT_EQ(event["turn"]["tool_calls"].size(), 1u);
    // Only a session started by another one has a parent. The call id names the tool call in the
    // parent that it came from.
    if (event["session"].contains("parent")) {
      ++children;
      EXPECT_EQ(event["session"]["parent"]["tool_call_id"], "call_task_1");
      EXPECT_EQ(event["turn"]["prompt"], "list the files please");
    }
  }
  // The checks inside the branch would be passed over if no record had a parent, so the number is
  // checked as well: one of the three.
  EXPECT_EQ(children, 1);

  // The detached `agents sync` child ran over the queue: its lock file is there once it ended.
  EXPECT_TRUE(adopted.wait());
  EXPECT_TRUE(fs::exists(state / "queue" / ".sync.lock")) << "agents sync did not run";
}

TEST(OpenCodeReport, BadReportFailsWithItsStart) {
  torvel::test::TempHome home;
  torvel::test::TempDir state;
  torvel::test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.path().string()};
  torvel::test::install_agent(torvel::coding_agents::AgentKind::OpenCode);
  // Valid JSON, but without the messages a report needs. The error quotes the payload and names
  // the missing field.
  ReportRun run = report(state.path(), R"({"session_id":"s"})");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "torvel: OpenCode hook payload is not expected JSON; got: {\"session_id\":\"s\"}: missing field `messages`\n");
  // The payload is rejected as a whole: no partial record is left for a later sync to send.
  EXPECT_TRUE(queued(state.path()).empty());
}

// The real CLI's session of two turns and its `--continue --fork` with a third, reported as the
// plugin sends them: each turn is queued once, under the session it was made in, with its own
// tokens (the fork's copies of the first two carry theirs too).
TEST(OpenCodeReport, AForkQueuesOnlyItsOwnTurn) {
  torvel::test::TempHome home;
  torvel::test::TempDir state;
  torvel::test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.path().string()};
  torvel::test::TempDir work;
  torvel::test::AdoptedProcesses adopted;
  torvel::test::install_agent(torvel::coding_agents::AgentKind::OpenCode);
  const fs::path fixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/opencode";
  // The original session is reported first and its fork second, into the same state folder, so the
  // second run meets the turns already queued.
  for (const char* session : {"ses_d79254d7fffe8sBeoyKop8bLsu", "ses_d7924dcedffenDslCvJJ3dWR65"}) {
    ReportRun run = report(work.path(), read_file(fixtures / ("report-" + std::string(session) + ".json")));
    ASSERT_EQ(run.code, 0) << run.err << run.out;
  }
  std::map<std::string, std::pair<std::string, std::uint64_t>> turns;  // prompt: session, input tokens
  for (const auto& record : queued(state.path())) {
    const auto& event = record["event"];
    // Stops the test here if there is no model call, since the first one is read below.
    ASSERT_EQ(event["turn"]["llm_calls"].size(), 1u);
    // emplace does not replace an entry: a prompt seen before gives false, which is how a turn
    // queued twice, once for each session, shows up.
    const bool fresh = turns.emplace(event["turn"]["prompt"].get<std::string>(),
                                     std::make_pair(event["session"]["source_id"].get<std::string>(),
                                                    event["turn"]["llm_calls"][0]["input_tokens"].get<std::uint64_t>()))
                           .second;
    EXPECT_TRUE(fresh) << event["turn"]["prompt"];
  }
  // The three token counts differ, so a turn filed with another turn's usage is noticed. A copied
  // turn queued under the fork would carry the wrong session id.
  const std::map<std::string, std::pair<std::string, std::uint64_t>> expected = {
      {"first prompt", {"ses_d79254d7fffe8sBeoyKop8bLsu", 111}},
      {"second prompt", {"ses_d79254d7fffe8sBeoyKop8bLsu", 222}},
      {"third prompt", {"ses_d7924dcedffenDslCvJJ3dWR65", 333}},
  };
  // Comparing whole maps also catches a missing turn or an extra one.
  EXPECT_EQ(turns, expected);
  // Lets the sync runs end while the state folder they work in still exists; it is removed when
  // the test returns.
  EXPECT_TRUE(adopted.wait());
}
