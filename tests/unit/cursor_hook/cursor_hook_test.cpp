/*
 * Feeds hook payloads to capture_cursor_hook one at a time, under a fake clock and inside
 * temporary home and state directories. The calls share no object: what one hook learns reaches
 * the next through a JSON file for the chat and generation, so many checks compare that file as
 * well as the returned session. A turn comes back once a response and a stop with status
 * "completed" are both on file, in either order. Other tests call the tool-result step directly,
 * damage the pending file, or build the Cursor stores from which a chat's parent is read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/files.hpp"
#include "base/time.hpp"
#include "coding_agents/agents/codex/pending_turn_store.hpp"
#include "coding_agents/agents/cursor/cursor_hook.hpp"
#include "support/error_text.hpp"
#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace cursor = torvel::coding_agents::agents::cursor;
using torvel::base::FakeTime;
using torvel::base::read_file;
using torvel::base::Timestamp;
using torvel::base::write_file;
using torvel::coding_agents::CapturedSession;
using torvel::coding_agents::ToolCallStatus;
using torvel::test::error_text;

namespace {

// Joins the pieces as raw text with nothing escaped, so extra must be empty or start with a comma.
// payload("stop", R"(,"status":"completed")") gives
// {"conversation_id":"c1","generation_id":"g1","hook_event_name":"stop","status":"completed"}.
// This also lets a test pass repeated fields or odd numbers that a JSON builder would not write.
std::string payload(const std::string& event, const std::string& extra = "", const std::string& chat = "c1",
                    const std::string& generation = "g1") {
  return R"({"conversation_id":")" + chat + R"(","generation_id":")" + generation + R"(","hook_event_name":")" + event +
         "\"" + extra + "}";
}

struct CursorHook : ::testing::Test {
  torvel::test::TempHome home;
  torvel::test::TempDir state;
  // Must stay below state: members are built in declaration order, and this one reads
  // state.path().
  torvel::test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.path().string()};
  FakeTime time{*Timestamp::make(1'767'225'600)};  // 2026-01-01T00:00:00Z

  // Takes the file name from pending_turn_key, so the tests check where the file lies and what it
  // holds, but not how the key is formed.
  fs::path pending(const std::string& chat = "c1", const std::string& generation = "g1") const {
    return state / "events" / "cursor" / (torvel::coding_agents::agents::pending_turn_key(chat, generation) + ".json");
  }
  fs::path state_db() const { return home.home() / ".config" / "Cursor/User/globalStorage/state.vscdb"; }
  CapturedSession hook(const std::string& text) { return cursor::capture_cursor_hook(text, time.clock()); }

  // One hook call: the payload to send, the exact text the pending file must hold afterwards, and
  // whether the returned session must carry a turn.
  struct Step {
    std::string payload;
    std::string pending;
    bool turn;
  };
  // Sends the steps in order to one pending file. The payloads must carry the same chat and
  // generation as the arguments, or the check reads another file. The checks do not stop the loop,
  // so the result has one session per step and sessions[5] belongs to step 6.
  std::vector<CapturedSession> run(const std::vector<Step>& steps, const std::string& chat = "c1",
                                   const std::string& generation = "g1") {
    std::vector<CapturedSession> out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // The clock moves before the hook runs, so step 1 happens at 00:00:01 and step n at n
      // seconds past the start. The expected times in the step tables rely on this.
      time.advance(std::chrono::seconds(1));
      CapturedSession s = hook(steps[i].payload);
      // Compares the whole text, so the order of the keys, the written-out nulls and the absence
      // of a final newline are all part of what is expected.
      EXPECT_EQ(read_file(pending(chat, generation)), steps[i].pending) << "step " << i + 1;
      EXPECT_EQ(s.session_id, chat);
      // A session is returned for every step, even when there is no turn to report; then its turn
      // list is empty.
      EXPECT_EQ(s.turns.size(), steps[i].turn ? 1u : 0u) << "step " << i + 1;
      out.push_back(std::move(s));
    }
    return out;
  }
};

// A generation about which nothing is known yet: each field is still written, as null, and the
// tool calls as an empty list.
const std::string kEmpty =
    R"({"prompt":null,"response":null,"model":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"started_at":null,"ended_at":null,"status":null,"tool_calls":[]})";

// The stop at step 5 yields no turn because no response is on file; the response at step 6 does.
// Step 7, sessionStart, changes nothing and returns no turn although the generation is complete,
// while the tool result at step 8 returns the turn again.
TEST_F(CursorHook, AGenerationAssembledAcrossHookCalls) {
  // Ends just before "status", so each step can append its own status and tool calls. The prompt
  // was sent as " hi " and is stored trimmed.
  const std::string prompt = R"({"prompt":"hi","response":null,"model":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"started_at":"2026-01-01T00:00:01Z","ended_at":null,)";
  const std::string t1_running = R"({"id":"t1","name":"Shell","arguments":{"cmd":"ls"},"output":null,"error":null,"started_at":"2026-01-01T00:00:02Z","ended_at":null,"duration_ms":null,"status":"running"})";
  // The finish event finds the call by its id and keeps the name, arguments and start time
  // recorded at step 2. The duration 2.5 is rounded to 3.
  const std::string t1_done = R"({"id":"t1","name":"Shell","arguments":{"cmd":"ls"},"output":{"ok":true},"error":null,"started_at":"2026-01-01T00:00:02Z","ended_at":"2026-01-01T00:00:03Z","duration_ms":3,"status":"succeeded"})";
  // This call never had a start event, so the failure event creates it with no start time. Its
  // duration of -5 becomes 0, and the failure type makes it denied.
  const std::string t2 = R"({"id":"t2","name":"Edit","arguments":null,"output":null,"error":"Permission Denied","started_at":null,"ended_at":"2026-01-01T00:00:04Z","duration_ms":0,"status":"denied"})";
  // The end time is that of the response at step 6, not of the stop at step 5. The blank model_id
  // is passed over in favour of model, and the cache read count, which was not sent, stays null.
  const std::string answered = R"({"prompt":"hi","response":"Done","model":"gpt-5.1","input_tokens":10,"output_tokens":5,"cache_read_tokens":null,"cache_write_tokens":2,"started_at":"2026-01-01T00:00:01Z","ended_at":"2026-01-01T00:00:06Z","status":"completed","tool_calls":[)";
  // A second finish for the same call replaces the output and the duration (1200.4 becomes 1200)
  // but keeps the first end time, 00:00:03, though it arrives at 00:00:08.
  const std::string t1_again = R"({"id":"t1","name":"Shell","arguments":{"cmd":"ls"},"output":"again","error":null,"started_at":"2026-01-01T00:00:02Z","ended_at":"2026-01-01T00:00:03Z","duration_ms":1200,"status":"succeeded"})";
  auto sessions = run({
      {payload("beforeSubmitPrompt", R"(,"prompt":" hi ")"), prompt + R"("status":null,"tool_calls":[]})", false},
      {payload("preToolUse", R"(,"tool_use_id":" t1 ","name":"Shell","input":{"cmd":"ls"})"),
       prompt + R"("status":null,"tool_calls":[)" + t1_running + "]}", false},
      {payload("postToolUse", R"(,"tool_use_id":"t1","tool_output":{"ok":true},"duration_ms":2.5)"),
       prompt + R"("status":null,"tool_calls":[)" + t1_done + "]}", false},
      {payload("PostToolUseFailure", R"(,"tool_use_id":"t2","tool_name":"Edit","failure_type":"Permission Denied","duration":-5)"),
       prompt + R"("status":null,"tool_calls":[)" + t1_done + "," + t2 + "]}", false},
      {payload("stop", R"(,"status":"completed \n")"), prompt + R"("status":"completed","tool_calls":[)" + t1_done + "," + t2 + "]}",
       false},
      {payload("afterAgentResponse", R"(,"text":" Done ","model_id":" ","model":"gpt-5.1","input_tokens":10,"output_tokens":5,"cache_write_tokens":2)"),
       answered + t1_done + "," + t2 + "]}", true},
      {payload("sessionStart"), answered + t1_done + "," + t2 + "]}", false},
      {payload("PostToolUse", R"(,"tool_use_id":"t1","output":"again","duration":1200.4)"), answered + t1_again + "," + t2 + "]}",
       true},
  });
  const auto& turn = sessions[5].turns.at(0);
  EXPECT_EQ(turn.id, "g1");
  EXPECT_EQ(turn.prompt, "hi");
  EXPECT_EQ(turn.response, "Done");
  EXPECT_EQ(turn.started_at, *Timestamp::make(1'767'225'601));
  EXPECT_EQ(turn.ended_at, *Timestamp::make(1'767'225'606));
  const auto& call = turn.llm_calls.at(0);
  EXPECT_EQ(call.id, "g1");
  EXPECT_EQ(call.model, "gpt-5.1");
  // No payload names a provider; it is worked out from the model name.
  EXPECT_EQ(call.provider, "openai");
  EXPECT_EQ(call.input_tokens, 10u);
  // Null in the pending file, but zero in the finished call.
  EXPECT_EQ(call.cache_read_tokens, 0u);
  EXPECT_EQ(call.cache_creation_tokens, 2u);
  ASSERT_EQ(turn.tool_calls.size(), 2u);
  EXPECT_EQ(turn.tool_calls[0].duration_ms, 3u);  // the reported one, not the times'
  EXPECT_EQ(turn.tool_calls[1].status, ToolCallStatus::Denied);
  EXPECT_EQ(turn.tool_calls[1].duration_ms, 0u);
  EXPECT_FALSE(sessions[5].parent);
}

// The status is matched by exact case: "Completed" is stored as sent but returns no turn, even
// with prompt and response present. The later "completed" does, and it also moves the tool call
// still running to "unknown", leaving its end time null.
TEST_F(CursorHook, CompletionNeedsAStopThatSaysCompleted) {
  // The prompt arrives after the response: the turn starts when it ended.
  auto sessions = run({
      {payload("AgentResponse", R"(,"text":"a")"),
       R"({"prompt":null,"response":"a","model":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"started_at":null,"ended_at":"2026-01-01T00:00:01Z","status":null,"tool_calls":[]})",
       false},
      {payload("UserPromptSubmit", R"(,"prompt":"p")"),
       R"({"prompt":"p","response":"a","model":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"started_at":"2026-01-01T00:00:02Z","ended_at":"2026-01-01T00:00:01Z","status":null,"tool_calls":[]})",
       false},
      {payload("Stop", R"(,"status":"Completed")"),
       R"({"prompt":"p","response":"a","model":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"started_at":"2026-01-01T00:00:02Z","ended_at":"2026-01-01T00:00:01Z","status":"Completed","tool_calls":[]})",
       false},
      {payload("preToolUse", R"(,"tool_use_id":"x")"),
       R"({"prompt":"p","response":"a","model":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"started_at":"2026-01-01T00:00:02Z","ended_at":"2026-01-01T00:00:01Z","status":"Completed","tool_calls":[{"id":"x","name":"unknown","arguments":null,"output":null,"error":null,"started_at":"2026-01-01T00:00:04Z","ended_at":null,"duration_ms":null,"status":"running"}]})",
       false},
      {payload("stop", R"(,"status":"completed")"),
       R"({"prompt":"p","response":"a","model":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"started_at":"2026-01-01T00:00:02Z","ended_at":"2026-01-01T00:00:01Z","status":"completed","tool_calls":[{"id":"x","name":"unknown","arguments":null,"output":null,"error":null,"started_at":"2026-01-01T00:00:04Z","ended_at":null,"duration_ms":null,"status":"unknown"}]})",
       true},
  });
  const auto& turn = sessions.back().turns.at(0);
  // The file keeps the start at 00:00:02 and the end at 00:00:01; only the returned turn has its
  // start moved back to the end, so it never has a negative length.
  EXPECT_EQ(turn.started_at, *Timestamp::make(1'767'225'601));
  EXPECT_EQ(turn.llm_calls.at(0).started_at, turn.started_at);
  EXPECT_EQ(turn.llm_calls.at(0).model, "unknown");
  EXPECT_EQ(turn.llm_calls.at(0).provider, "unknown");

  // Empty ids are ids too; an event outside the table still writes the file.
  run({{payload("somethingElse", "", "", ""), kEmpty, false}}, "", "");
}

// Calls the tool-result step directly, with no files involved. duration_ms wins over duration, and
// a value too large becomes UINT64_MAX. For the error text, error_message comes before error, and
// error before failure_type; null is passed over, an object is kept as its JSON text, and an empty
// string still counts as an error. An interrupt outranks a timeout, and the words in failure_type
// match in any case.
TEST_F(CursorHook, FinishedToolCalls) {
  struct Case {
    std::string extra;
    // Passed straight to the function. The event name in the payload is postToolUse in every case,
    // so the flag alone marks a failure event.
    bool failure;
    ToolCallStatus status;
    std::optional<std::uint64_t> duration;
    std::optional<std::string> error;
  } cases[] = {
      {R"(,"duration_ms":-5)", false, ToolCallStatus::Succeeded, 0, std::nullopt},
      {R"(,"duration_ms":2.5,"duration":9)", false, ToolCallStatus::Succeeded, 3, std::nullopt},
      {R"(,"duration":1200.4)", false, ToolCallStatus::Succeeded, 1200, std::nullopt},
      {R"(,"duration_ms":1e300)", false, ToolCallStatus::Succeeded, UINT64_MAX, std::nullopt},
      {"", false, ToolCallStatus::Succeeded, std::nullopt, std::nullopt},
      {R"(,"failure_type":"no PERMISSION")", false, ToolCallStatus::Denied, std::nullopt, "no PERMISSION"},
      {R"(,"failure_type":"TIMEOUT")", true, ToolCallStatus::TimedOut, std::nullopt, "TIMEOUT"},
      {R"(,"is_interrupt":true,"failure_type":"timeout")", true, ToolCallStatus::Cancelled, std::nullopt, "timeout"},
      {"", true, ToolCallStatus::Failed, std::nullopt, std::nullopt},
      {R"(,"error":"")", false, ToolCallStatus::Failed, std::nullopt, ""},
      {R"(,"error_message":{"a":1},"error":"b","failure_type":"c")", false, ToolCallStatus::Failed, std::nullopt, R"({"a":1})"},
      {R"(,"error_message":null,"error":"b")", false, ToolCallStatus::Failed, std::nullopt, "b"},
  };
  for (const Case& c : cases) {
    cursor::PendingTurn turn;
    // The call starts with a duration of 77, which no case expects, so a value left over from
    // before would show up.
    turn.tool_calls.push_back({"t", "Shell", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 77,
                               ToolCallStatus::Running});
    const auto p = cursor::parse_cursor_hook_payload(payload("postToolUse", R"(,"tool_use_id":"t")" + c.extra));
    cursor::apply_cursor_post_tool_use(turn, p, time.clock().now(), c.failure);
    const auto& r = turn.tool_calls.at(0);
    EXPECT_EQ(r.status, c.status) << c.extra;
    EXPECT_EQ(r.duration_ms, c.duration) << c.extra;  // an earlier duration never stays
    EXPECT_EQ(r.error, c.error) << c.extra;
    EXPECT_EQ(r.name, "Shell");
  }
  // Without a usable id nothing happens.
  cursor::PendingTurn turn;
  // The id is a single space, which is not empty as sent but is blank once trimmed. No call is
  // created, even with the failure flag set.
  cursor::apply_cursor_post_tool_use(turn, cursor::parse_cursor_hook_payload(payload("postToolUse", R"(,"tool_use_id":" ")")),
                                     time.clock().now(), true);
  EXPECT_TRUE(turn.tool_calls.empty());
}

TEST_F(CursorHook, BadPayloadsAndDamagedFiles) {
  const std::string got = "Cursor hook payload is not expected JSON; got: ";
  // name and tool_name fill one field, as do tool_output and output, so sending both is a
  // duplicate, reported under the field's own name whichever spelling came second. Pairs such as
  // duration_ms and duration are separate fields and may appear together.
  for (const auto& [text, cause] : std::vector<std::pair<std::string, std::string>>{
           {payload("preToolUse", R"(,"name":"a","tool_name":"b")"), "duplicate field `name`"},
           {payload("preToolUse", R"(,"tool_output":1,"output":2)"), "duplicate field `output`"},
           {payload("stop", R"(,"input_tokens":-1)"), "out of range"},
           {R"(["c","g","stop"])", "invalid type: sequence"},
           {"{} {}", "trailing characters"},
       }) {
    const std::string msg = error_text([&] { hook(text); });
    EXPECT_TRUE(msg.starts_with(got + text + ": ")) << msg;
    EXPECT_NE(msg.find(cause), std::string::npos) << msg;
  }
  // The payload is parsed before the state directory is touched, so a rejected one leaves no
  // trace. This check has to come before the directories are created below.
  EXPECT_FALSE(fs::exists(state / "events"));

  // A damaged pending file fails every hook of the generation and stays as it was.
  fs::create_directories(pending().parent_path());
  // Three kinds of damage: JSON cut short, a tool call lacking required fields, and a key given
  // twice.
  for (const std::string& damaged : {std::string("{\"prompt\":"), std::string(R"({"tool_calls":[{"id":"t"}]})"),
                                     std::string(R"({"status":"a","status":"b"})")}) {
    write_file(pending(), damaged);
    EXPECT_EQ(error_text([&] { hook(payload("stop", R"(,"status":"completed")")); }).rfind("failed to parse " + pending().string() + ": ", 0), 0u);
    EXPECT_EQ(read_file(pending()), damaged);
  }
  fs::remove(pending());
  // A directory in the file's place exists but cannot be read as a file, which gives the "failed
  // to read" error instead of the "failed to parse" one.
  fs::create_directory(pending());
  EXPECT_EQ(error_text([&] { hook(payload("stop")); }).rfind("failed to read " + pending().string() + ": ", 0), 0u);
}

TEST_F(CursorHook, TheParentComesFromCursorsStores) {
  // Sends the three hooks that a finished turn needs and returns the session of the last. The
  // generation is g1 each time, but the chat is part of the pending file's key, so each new chat
  // name starts from nothing.
  auto complete = [&](const std::string& chat) {
    hook(payload("beforeSubmitPrompt", R"(,"prompt":"p")", chat));
    hook(payload("afterAgentResponse", R"(,"text":"r")", chat));
    return hook(payload("stop", R"(,"status":"completed")", chat));
  };
  // No store at all, and no transcript: no parent.
  EXPECT_FALSE(complete("lonely").parent);

  // The CLI transcripts name a subagent's parent when the state store has no row for the chat.
  const fs::path sub = home.home() / ".config" / "cursor/projects/proj/agent-transcripts/main-chat/subagents";
  fs::create_directories(sub);
  // The transcript can be empty because its path says enough: the file name is the chat, and the
  // directory above "subagents" is the parent, here main-chat.
  write_file(sub / "cli-sub.jsonl", "");
  fs::create_directories(state_db().parent_path());
  torvel::test::CursorStateDb db(state_db());
  db.put_composer("sub-chat", {{"subagentInfo", {{"parentComposerId", " main "}, {"toolCallId", "call-7"},
                                                  {"subagentTypeName", "explore"}}}});
  CapturedSession s = complete("sub-chat");
  ASSERT_TRUE(s.parent);
  EXPECT_EQ(s.parent->source_id, "main");
  EXPECT_EQ(s.parent->tool_call_id, "call-7");
  EXPECT_EQ(s.parent->agent_type, "explore");
  s = complete("cli-sub");
  ASSERT_TRUE(s.parent);
  EXPECT_EQ(s.parent->source_id, "main-chat");
  // A transcript path gives the parent's id but no agent type, unlike the row in the state store.
  EXPECT_FALSE(s.parent->agent_type);

  // A store held by a writer: after the busy wait, a line and no parent; the turn is still returned.
  db.db().exec("BEGIN EXCLUSIVE; INSERT INTO cursorDiskKV VALUES ('k', 'v');");
  testing::internal::CaptureStderr();
  s = complete("busy-chat");
  std::string err = testing::internal::GetCapturedStderr();
  // The lock is held through all three hooks of busy-chat and released before the store file is
  // overwritten below.
  db.db().exec("COMMIT;");
  EXPECT_EQ(s.turns.size(), 1u);
  EXPECT_FALSE(s.parent);
  EXPECT_EQ(err.rfind("chat busy-chat: could not tell whether it is a subagent's: ", 0), 0u) << err;
  // The reason in the printed line carries SQLite's own text, "database is locked".
  EXPECT_NE(err.find("locked"), std::string::npos) << err;

  // A file that is not a database.
  write_file(state_db(), std::string(4096, 'x'));
  testing::internal::CaptureStderr();
  // An unreadable store is handled like a locked one: the hook does not throw, and prints a line
  // naming the chat.
  s = complete("sub-chat-2");
  err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s.parent);
  EXPECT_EQ(err.rfind("chat sub-chat-2: could not tell whether it is a subagent's: ", 0), 0u) << err;
}

}  // namespace
