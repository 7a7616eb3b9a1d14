/*
 * Feeds the five hook events of one Cursor subagent generation to the `report` mode, one run per
 * event, and checks that they end up as a single queued record. The runs share nothing but the
 * temp home and the state folder, so the prompt, tool call and token counts have to be gathered on
 * disk until the stop event completes the turn. The parent chat is in none of the payloads; it
 * comes from Cursor's own state database, which the test builds first. The stop also starts a
 * detached `agents sync`, which the test waits for at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/coding_agent_events.hpp"
#include "support/report_run.hpp"
#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using torvel::base::Json;
using torvel::base::parse_json;
using torvel::base::read_file;

namespace {

TEST(CursorReport, ASubagentsGenerationIsQueuedWithItsParent) {
  torvel::test::TempHome home;
  torvel::test::TempDir state;
  torvel::test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.path().string()};
  torvel::test::AdoptedProcesses adopted;  // the `agents sync` run the stop starts
  torvel::test::install_agent(torvel::coding_agents::AgentKind::Cursor);
  const fs::path db_path = home.home() / ".config" / "Cursor/User/globalStorage/state.vscdb";
  fs::create_directories(db_path.parent_path());
  {
    // The inner block ends the builder's life before the first report runs, so the test no longer
    // holds the database by then.
    torvel::test::CursorStateDb db(db_path);
    // The key equals the `conversation_id` of the events below, which is how the subagent's chat
    // is matched to its parent.
    db.put_composer("chat-sub", {{"subagentInfo", {{"parentComposerId", "chat-main"}, {"toolCallId", "tool-9"},
                                                   {"subagentTypeName", "explore"}}}},
                    true);
  }

  // `extra` is spliced in right after the event name's closing quote, so it must begin with a
  // comma and must not end with one.
  auto event = [](const std::string& name, const std::string& extra) {
    return R"({"conversation_id":"chat-sub","generation_id":"gen-1","hook_event_name":")" + name + "\"" + extra +
           R"(,"cursor_version":"2.1.0","workspace_roots":["/home/dev/shop"]})";
  };
  const std::vector<std::string> events = {
      event("beforeSubmitPrompt", R"(,"prompt":"Find the config loader")"),
      event("preToolUse", R"(,"tool_use_id":"tool-1","tool_name":"Read","tool_input":{"path":"src/config.ts"})"),
      event("postToolUse", R"(,"tool_use_id":"tool-1","tool_output":{"content":"export const x = 1"},"duration_ms":12)"),
      event("afterAgentResponse", R"(,"text":"It is in src/config.ts.","model":"claude-4.5-sonnet","input_tokens":1200,"output_tokens":40,"cache_read_tokens":800)"),
      event("stop", R"(,"status":"completed")"),
  };
  int n = 0;
  for (const std::string& e : events) {
    // Each payload gets its own input file, p0 to p4.
    const auto run = torvel::test::run_report("cursor", state / ("p" + std::to_string(n++)), e);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }

  // Record files only: the `agents sync` child started by the stop may be rewriting the record
  // through a temp file beside it while we look.
  std::vector<Json> queued;
  for (const fs::path& f : torvel::coding_agents::list_record_files(state / "queue")) {
    EXPECT_EQ(f.parent_path().filename(), torvel::coding_agents::queue_dir_name(torvel::test::destination()));
    queued.push_back(parse_json(read_file(f))["event"]);
  }
  // Five events with one generation id make one record, not five.
  ASSERT_EQ(queued.size(), 1u);
  const Json& e = queued[0];
  EXPECT_EQ(e["session"]["source_id"], "chat-sub");
  EXPECT_EQ(e["session"]["parent"], parse_json(R"({"source_id":"chat-main","tool_call_id":"tool-9","agent_type":"explore"})"));
  EXPECT_EQ(e["turn"]["id"], "gen-1");
  EXPECT_EQ(e["turn"]["prompt"], "Find the config loader");
  // No event names a provider; it is derived from the model name "claude-4.5-sonnet".
  EXPECT_EQ(e["turn"]["llm_calls"][0]["provider"], "anthropic");
  EXPECT_EQ(e["turn"]["llm_calls"][0]["cache_read_tokens"], 800);
  EXPECT_EQ(e["turn"]["tool_calls"][0]["duration_ms"], 12);
  // The postToolUse payload has no status field. A tool call that reached this event without an
  // error counts as succeeded.
  EXPECT_EQ(e["turn"]["tool_calls"][0]["status"], "succeeded");

  // The detached `agents sync` child ran over the queue: its lock file is there once it ended.
  EXPECT_TRUE(adopted.wait());
  EXPECT_TRUE(fs::exists(state / "queue" / ".sync.lock")) << "agents sync did not run";
}

}  // namespace
