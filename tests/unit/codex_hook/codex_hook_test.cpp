/*
 * Feeds hand-built payloads to capture_codex_hook and checks its two results: the session it
 * returns and the JSON file that holds the pending turn between calls. The fixture points the
 * state directory at a temp folder and moves the clock by hand, so the file can be compared byte
 * for byte. A turn grows over several calls (prompt, tool calls, Stop), so the order of hook
 * calls, clock moves and rollout rewrites within a test matters. When a payload carries a
 * transcript_path, the rollout found there supplies token counts, provider, parent and the end of
 * the turn. The last tests cover the file's key, its parser and a store directory that cannot be
 * created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/time.hpp"
#include "coding_agents/agents/codex/codex_hook.hpp"
#include "coding_agents/agents/codex/pending_turn_store.hpp"
#include "rollout_lines.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace codex = torvel::coding_agents::agents::codex;
using torvel::base::FakeTime;
using torvel::base::read_file;
using torvel::base::Timestamp;
using torvel::base::write_file;
using torvel::coding_agents::CapturedSession;
using torvel::coding_agents::ToolCallStatus;
using namespace torvel::test::codex;
using torvel::test::error_text;

namespace {

// The parts are joined as raw text with no escaping, so the ids must already be valid inside a
// JSON string and extra must start with a comma. This is what lets a test repeat a key or pass an
// escape sequence through to the parser.
std::string payload(const std::string& event, const std::string& extra = "", const std::string& session = "s1",
                    const std::string& turn = "t1") {
  return R"({"session_id":")" + session + R"(","turn_id":")" + turn + R"(","hook_event_name":")" + event + "\"" +
         extra + "}";
}

// Member order matters: state_env reads state's path while it is being initialised, so state has
// to be declared above it. Members are destroyed in reverse, which ends the environment override
// before the folder it names goes away.
struct CodexHook : ::testing::Test {
  torvel::test::TempHome home;
  torvel::test::TempDir state;
  torvel::test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.path().string()};
  torvel::test::TempDir work;
  FakeTime time{*Timestamp::make(1'767'225'600)};  // 2026-01-01T00:00:00Z

  // Takes the ids as the hook sees them after JSON decoding. The name comes from the store's own
  // key function, so these tests follow a change of the key; the fixed hash in
  // TheStoreKeysTurnsByBothIdsExactly is what would catch one.
  fs::path pending(const std::string& session = "s1", const std::string& turn = "t1") const {
    return state / "events" / "codex" / (torvel::coding_agents::agents::pending_turn_key(session, turn) + ".json");
  }
  CapturedSession hook(const std::string& text) { return codex::capture_codex_hook(text, time.clock()); }

  // One hook call and the state it must leave. With the default advance of 1, step n of a test's
  // first run happens n seconds after the fixture's start time, which is how the timestamps in the
  // expected bytes are worked out.
  struct Step {
    std::string payload;
    std::string pending;  // the file's bytes afterwards
    bool turn;            // whether the call returns the turn
    int advance = 1;      // seconds on the clock before the call
  };
  // Moves the clock before each call, then compares the whole file, so a change in key order or
  // spacing fails too. The clock carries on between runs in one test. Sessions are appended to out
  // in step order: step 7 of a first run is element 6.
  void run(const std::vector<Step>& steps, const std::string& session, const std::string& turn,
           std::vector<CapturedSession>* out = nullptr) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      time.advance(std::chrono::seconds(steps[i].advance));
      CapturedSession s = hook(steps[i].payload);
      EXPECT_EQ(read_file(pending(session, turn)), steps[i].pending) << "step " << i + 1;
      EXPECT_EQ(s.session_id, session);
      EXPECT_EQ(s.turns.size(), steps[i].turn ? 1u : 0u) << "step " << i + 1;
      if (out) out->push_back(std::move(s));
    }
  }
};

// A refused payload must leave no trace on disk, so the check for the events folder stands before
// the one payload here that is accepted; that one creates the folder.
TEST_F(CodexHook, PayloadsThatAreNotTheExpectedJsonCreateNothing) {
  const std::string got = "Codex hook payload is not expected JSON; got: ";
  // Each é takes two bytes, so 300 of them make 600 bytes, and a cut after 200 characters falls at
  // byte 400. A cut that counted bytes would stop at 200 and fail the test.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  // Three strings and nine nulls. The cases below derive the wrong lengths from it: dropping the
  // last six bytes (",null]") and closing again leaves 11 values, while replacing the final
  // bracket with ",null]" gives 13.
  const std::string twelve = R"(["s","t","Stop",null,null,null,null,null,null,null,null,null])";
  // The error is matched as a substring, so a case may name just the part it is about. The
  // duplicate cases show that name, input and response are second spellings of tool_name,
  // tool_input and tool_response, and that a null under one spelling still counts as the first
  // occurrence. Blank ids include a tab and the ideographic space U+3000.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"not json", got + "not json: "},
      {wide, got + wide.substr(0, 400) + ": "},
      {R"({"session_id":"s","turn_id":"t"})", got + R"({"session_id":"s","turn_id":"t"}: missing field `hook_event_name`)"},
      {payload("Stop", R"(,"model":7)"), "invalid type: integer, expected a string"},
      {payload("Stop", R"(,"session_id":"again")"), "duplicate field `session_id`"},
      {payload("PreToolUse", R"(,"tool_name":"a","name":"b")"), "duplicate field `tool_name`"},
      {payload("PreToolUse", R"(,"tool_input":null,"input":{})"), "duplicate field `tool_input`"},
      {payload("PostToolUse", R"(,"response":1,"tool_response":2)"), "duplicate field `tool_response`"},
      {payload("Stop") + " x", "trailing characters"},
      {"[]", "invalid length 0"},
      {twelve.substr(0, twelve.size() - 6) + "]", "invalid length 11"},
      {twelve.substr(0, twelve.size() - 1) + ",null]", "invalid length 13"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit"},
      {payload("Stop", "", " \\t", "t"), "Codex hook payload has an empty session_id or turn_id"},
      {payload("Stop", "", "s", "\u3000"), "Codex hook payload has an empty session_id or turn_id"},
      {payload("stop"), "unsupported Codex hook event: stop"},
      {payload("SubagentStop"), "unsupported Codex hook event: SubagentStop"},
  };
  for (const Case& c : cases) {
    const std::string msg = error_text([&] { hook(c.text); });
    EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
    // A payload of at most 200 bytes cannot exceed 200 characters, so it must appear uncut. The
    // 400 nested brackets are left out by this size test, since their text is shortened in the
    // message.
    if (msg.starts_with(got) && c.text.size() <= 200) {
      EXPECT_TRUE(msg.starts_with(got + c.text + ": ")) << msg;
    }
  }
  // The message shows 200 characters of the payload, then the parser's cause.
  const std::string msg = error_text([&] { hook(wide); });
  // 402 is the 400 bytes of shown text plus the colon and space, so this also proves that nothing,
  // such as an ellipsis, stands between the cut text and the cause.
  EXPECT_EQ(msg.substr(0, got.size() + 402), got + wide.substr(0, 400) + ": ");
  EXPECT_FALSE(fs::exists(state / "events"));

  // The array form of the twelve values is read like the object.
  EXPECT_EQ(hook(twelve).session_id, "s");
  EXPECT_TRUE(fs::exists(pending("s", "t")));
}

// Follows one turn through ten calls, comparing the stored file after each and the returned turn
// once a Stop has completed it.
TEST_F(CodexHook, ATurnAssembledAcrossHookCalls) {
  // No rollout: the turn is complete once it has its parts; repeats of events keep what
  // the turn had at first.
  const std::string head = R"({"prompt":"Fix the bug","response":)";
  // The payload sends command before b, but the stored arguments have b first: keys are written in
  // sorted order, whatever order they arrived in.
  const std::string call1 =
      R"({"id":"call_1","name":"Bash","arguments":{"b":1,"command":"ls"},"output":null,"error":null,"started_at":"2026-01-01T00:00:02Z","ended_at":null,"status":"running"})";
  // The end time is that of step 4. A response without an error leaves the status unknown, not
  // succeeded, because the payload does not say how the call went.
  const std::string call1_done =
      R"({"id":"call_1","name":"Bash","arguments":{"b":1,"command":"ls"},"output":"a\nb\n","error":null,"started_at":"2026-01-01T00:00:02Z","ended_at":"2026-01-01T00:00:04Z","status":"unknown"})";
  const std::string call1_again =
      R"({"id":"call_1","name":"Bash","arguments":{"b":1,"command":"ls"},"output":"changed","error":null,"started_at":"2026-01-01T00:00:02Z","ended_at":"2026-01-01T00:00:04Z","status":"unknown"})";
  // This call is first seen at its PostToolUse, so it has no start. Its error object is stored as
  // JSON text inside a string, and having an error makes the status failed.
  const std::string call2 =
      R"({"id":"call_2","name":"Read","arguments":null,"output":null,"error":"{\"code\":1}","started_at":null,"ended_at":"2026-01-01T00:00:05Z","status":"failed"})";
  const std::string call3 = R"({"id":"call_3","name":"Bash","arguments":null,"output":null,"error":null,"started_at":"2026-01-01T00:00:06Z","ended_at":null,"status":)";
  const std::string start = R"("started_at":"2026-01-01T00:00:01Z",)";
  const std::string open = head + R"(null,"model":null,)" + start + R"("ended_at":null,"usage_at_start":null,"usage_at_end":null,"tool_calls":[)";
  const std::string done = head + R"("Done.","model":"gpt-5",)" + start;
  const std::string tail = R"("usage_at_start":null,"usage_at_end":null,"tool_calls":[)";
  std::vector<CapturedSession> sessions;
  // Steps 1 to 9 run at seconds 1 to 9, and step 10 at 9 + 5 = 14. Step 3 has a blank tool_use_id
  // and changes nothing. The Stop in step 7 turns the running call_3 into unknown without giving
  // it an end. Step 8 replaces the output of call_1 but keeps its end at second 4. Step 9 repeats
  // the prompt and leaves the start alone. Step 10 repeats the Stop and, with no rollout to mark
  // the end, moves ended_at from second 7 to 14.
  run({
          {payload("UserPromptSubmit", R"(,"prompt":"  Fix the bug \n")"), open + "]}", false},
          {payload("PreToolUse", R"(,"tool_use_id":" call_1 ","tool_name":"Bash","tool_input":{"command":"ls","b":1})"),
           open + call1 + "]}", false},
          {payload("PreToolUse", R"(,"tool_use_id":"  ","tool_name":"Other")"), open + call1 + "]}", false},
          {payload("PostToolUse", R"(,"tool_use_id":"call_1","tool_response":"a\nb\n")"), open + call1_done + "]}", false},
          {payload("PostToolUse", R"(,"tool_use_id":"call_2","name":"Read","error":{"code":1})"),
           open + call1_done + "," + call2 + "]}", false},
          {payload("PreToolUse", R"(,"tool_use_id":"call_3","tool_name":"Bash")"),
           open + call1_done + "," + call2 + "," + call3 + R"("running"}]})", false},
          {payload("Stop", R"(,"model":" gpt-5 ","last_assistant_message":" Done. ")"),
           done + R"("ended_at":"2026-01-01T00:00:07Z",)" + tail + call1_done + "," + call2 + "," + call3 + R"("unknown"}]})",
           true},
          {payload("PostToolUse", R"(,"tool_use_id":"call_1","tool_response":"changed")"),
           done + R"("ended_at":"2026-01-01T00:00:07Z",)" + tail + call1_again + "," + call2 + "," + call3 + R"("unknown"}]})",
           true},
          {payload("UserPromptSubmit", R"(,"prompt":"Fix the bug")"),
           done + R"("ended_at":"2026-01-01T00:00:07Z",)" + tail + call1_again + "," + call2 + "," + call3 + R"("unknown"}]})",
           true},
          {payload("Stop", R"(,"model":"gpt-5","last_assistant_message":"Done.")"),
           done + R"("ended_at":"2026-01-01T00:00:14Z",)" + tail + call1_again + "," + call2 + "," + call3 + R"("unknown"}]})",
           true, 5},
      },
      "s1", "t1", &sessions);

  // Element 6 is the Stop of step 7, the first call to return the turn. It was captured before the
  // late PostToolUse, so call_1 still has its first output here.
  const auto& turn = sessions[6].turns.at(0);
  EXPECT_EQ(turn.id, "t1");
  EXPECT_EQ(turn.prompt, "Fix the bug");
  EXPECT_EQ(turn.response, "Done.");
  EXPECT_EQ(turn.started_at, *Timestamp::make(1'767'225'601));
  EXPECT_EQ(turn.ended_at, *Timestamp::make(1'767'225'607));
  ASSERT_EQ(turn.llm_calls.size(), 1u);
  EXPECT_EQ(turn.llm_calls[0].id, "s1:t1:llm");
  EXPECT_EQ(turn.llm_calls[0].provider, "openai");
  EXPECT_EQ(turn.llm_calls[0].model, "gpt-5");
  // Without a rollout there are no counts to subtract, yet the turn is still returned with one
  // model call, whose tokens are zero.
  EXPECT_EQ(turn.llm_calls[0].input_tokens + turn.llm_calls[0].output_tokens, 0u);
  EXPECT_EQ(turn.llm_calls[0].started_at, turn.started_at);
  ASSERT_EQ(turn.tool_calls.size(), 3u);
  // From second 2 to second 4.
  EXPECT_EQ(turn.tool_calls[0].duration_ms, 2000u);
  EXPECT_EQ(turn.tool_calls[0].output, "a\nb\n");
  EXPECT_EQ(turn.tool_calls[1].duration_ms, std::nullopt);  // no start
  EXPECT_EQ(turn.tool_calls[1].status, ToolCallStatus::Failed);
  EXPECT_EQ(turn.tool_calls[2].status, ToolCallStatus::Unknown);
  EXPECT_EQ(turn.tool_calls[2].duration_ms, std::nullopt);  // never ended
  EXPECT_EQ(sessions[9].turns.at(0).ended_at, *Timestamp::make(1'767'225'614));
  EXPECT_FALSE(sessions[6].parent);
}

// The steps are split over three runs because the rollout has to change between them. What is
// tested is which moment each value is taken from: start counts at the first prompt, end counts
// and end time at the first Stop, completion when the rollout holds task_complete for this very
// turn.
TEST_F(CodexHook, TheRolloutGivesTheCountsAndTellsWhenTheTurnHasEnded) {
  const fs::path rollout = work / "rollout.jsonl";
  // The rollout already holds a finished turn t1. Its task_complete must not be taken for the end
  // of t2, which has only started.
  write_file(rollout, meta_line("s2", "amazon-bedrock") + task_line("task_started", "t1") + count_line(1000, 200, 600) +
                          task_line("task_complete", "t1") + task_line("task_started", "t2"));
  const std::string path = R"(,"transcript_path":")" + rollout.string() + "\"";
  auto p = [&](const std::string& event, const std::string& extra = "") { return payload(event, path + extra, "s2", "t2"); };
  const std::string start = R"({"prompt":"Go","response":)";
  const std::string usage_start = R"("usage_at_start":{"input":1000,"output":200,"cache_read":600,"cache_write":0},)";
  const std::string usage_end = R"("usage_at_end":{"input":1800,"output":350,"cache_read":1300,"cache_write":50},)";
  const std::string stopped = start + R"("Ok","model":"gpt-5","started_at":"2026-01-01T00:00:01Z","ended_at":"2026-01-01T00:00:03Z",)" +
                              usage_start + usage_end + R"("tool_calls":[]})";

  std::vector<CapturedSession> sessions;
  run({{p("UserPromptSubmit", R"(,"prompt":"Go")"),
        start + R"(null,"model":null,"started_at":"2026-01-01T00:00:01Z","ended_at":null,)" + usage_start +
            R"("usage_at_end":null,"tool_calls":[]})",
        false}},
      "s2", "t2");
  // The running total rises before the prompt is repeated. If the repeat took the counts again,
  // the start would become 1800 and the turn would lose its own usage.
  torvel::base::write_file(rollout, read_file(rollout) + count_line(1800, 350, 1300, 50));
  // A repeated prompt keeps the start; the Stop before the rollout's end of the turn leaves it pending.
  run({{p("UserPromptSubmit", R"(,"prompt":"Go")"),
        start + R"(null,"model":null,"started_at":"2026-01-01T00:00:01Z","ended_at":null,)" + usage_start +
            R"("usage_at_end":null,"tool_calls":[]})",
        false},
       {p("Stop", R"(,"model":"gpt-5","last_assistant_message":"Ok")"), stopped, false}},
      "s2", "t2");
  // The turn ends and the next one has begun: the repeat of the Stop completes the turn with
  // its own end and the counts before the end.
  write_file(rollout, read_file(rollout) + task_line("task_complete", "t2") + task_line("task_started", "t3") +
                          count_line(9000, 900, 2000, 60));
  // Called at second 8, yet the expected bytes are the same as after the first Stop: the end stays
  // at second 3, and the 9000 counted after t3 began is not charged to t2.
  run({{p("Stop", R"(,"model":"gpt-5","last_assistant_message":"Ok")"), stopped, true, 5}}, "s2", "t2", &sessions);

  const auto& turn = sessions.at(0).turns.at(0);
  EXPECT_EQ(turn.ended_at, *Timestamp::make(1'767'225'603));
  const auto& call = turn.llm_calls.at(0);
  EXPECT_EQ(call.provider, "aws-bedrock");
  // The counters rose by 800 input, 150 output, 700 cache read and 50 cache write. The rollout's
  // input includes the cached tokens, so they are taken out: 800 - 700 - 50 = 50.
  EXPECT_EQ(call.input_tokens, 50u);
  EXPECT_EQ(call.output_tokens, 150u);
  EXPECT_EQ(call.cache_read_tokens, 700u);
  EXPECT_EQ(call.cache_creation_tokens, 50u);
}

// Tells two states apart that must not be merged: a rollout that exists but has no count starts at
// zero, while one that cannot be read gives null, meaning the start is not known.
TEST_F(CodexHook, StartCountsFromWhatTheRolloutHolds) {
  const fs::path rollout = work / "rollout.jsonl";
  const std::string zero = R"({"input":0,"output":0,"cache_read":0,"cache_write":0})";
  // Where several counts are present the last readable one is used, so 7 and 2 win over 5 and 1.
  // Lines that are damaged, or cut off because the rollout is still being written, must not hide
  // the good count before them.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    std::string usage_at_start;
  } cases[] = {
      {"no count yet", meta_line("s", "openai") + task_line("task_started", "t"), zero},
      {"empty", "", zero},
      {"no file", std::nullopt, "null"},
      {"a line that is not UTF-8 passed over", count_line(5, 1) + count_line(7, 2) + "{\"x\":\"\xff\"}\n",
       R"({"input":7,"output":2,"cache_read":0,"cache_write":0})"},
      {"unfinished character at the end", count_line(7, 2) + "{\"x\":\"\xe2\x82",
       R"({"input":7,"output":2,"cache_read":0,"cache_write":0})"},
      {"counts at the top level, damaged last line", R"({"type":"event_msg","payload":{"type":"token_count","total_token_usage":{"input_tokens":3,"output_tokens":4}}})" "\r\n{\"type\":",
       R"({"input":3,"output":4,"cache_read":0,"cache_write":0})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::remove(rollout);
    if (c.content) write_file(rollout, *c.content);
    // A fresh turn id per case is needed because a repeated prompt keeps the start counts already
    // stored, so a shared id would test just the first case.
    const std::string turn = "t" + std::to_string(++n);
    hook(payload("UserPromptSubmit", R"(,"prompt":"p","transcript_path":")" + rollout.string() + "\"", "s", turn));
    const std::string bytes = read_file(pending("s", turn));
    EXPECT_NE(bytes.find("\"usage_at_start\":" + c.usage_at_start + ","), std::string::npos) << c.name << ": " << bytes;
  }
  // A folder or a pipe where the rollout should be gives no counts, and never blocks.
  fs::remove(rollout);
  // The path is cleared first because the last case left a regular file there, and a directory
  // cannot be created over it.
  fs::create_directory(rollout);
  hook(payload("UserPromptSubmit", R"(,"prompt":"p","transcript_path":")" + rollout.string() + "\"", "s", "dir"));
  EXPECT_NE(read_file(pending("s", "dir")).find("\"usage_at_start\":null"), std::string::npos);
  // A plain open of a pipe for reading waits until a writer appears. None does here, so a hook
  // that opened it that way would hang the test instead of failing it.
  const fs::path fifo = work / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  hook(payload("UserPromptSubmit", R"(,"prompt":"p","transcript_path":")" + fifo.string() + "\"", "s", "fifo"));
  EXPECT_NE(read_file(pending("s", "fifo")).find("\"usage_at_start\":null"), std::string::npos);
}

// The clock is not moved here, so the events share one timestamp; what keeps the turn open is its
// missing parts, not its times.
TEST_F(CodexHook, TurnsThatAreNotCompleteYet) {
  const fs::path rollout = work / "rollout.jsonl";
  // Has a count but no task_complete, so the prompt below can take start counts from it.
  write_file(rollout, count_line(1000, 200, 600));
  const std::string path = R"(,"transcript_path":")" + rollout.string() + "\"";
  // Stop before the prompt, and Stop without a model, leave the turn open; a later Stop with a
  // model completes it. The rollout cannot tell the turn's end here (no file at the Stop).
  EXPECT_TRUE(hook(payload("Stop", R"(,"model":"gpt-5","last_assistant_message":"a")")).turns.empty());
  EXPECT_TRUE(hook(payload("UserPromptSubmit", R"(,"prompt":"p")" + path)).turns.empty());
  EXPECT_TRUE(hook(payload("Stop", R"(,"model":"  ","last_assistant_message":"a")")).turns.empty());
  // Carries no transcript_path, so no end counts are read and the stored start of 1000 stands
  // alone. The provider is derived from this model, claude-x, and not from the gpt-5 of the first
  // Stop.
  CapturedSession s = hook(payload("Stop", R"(,"model":"claude-x","last_assistant_message":"a")"));
  ASSERT_EQ(s.turns.size(), 1u);
  // Only one of the two counts: every count is 0.
  EXPECT_EQ(s.turns[0].llm_calls[0].input_tokens, 0u);
  EXPECT_EQ(s.turns[0].llm_calls[0].cache_read_tokens, 0u);
  EXPECT_EQ(s.turns[0].llm_calls[0].provider, "anthropic");

  // Counters lower at the end than at the start count 0 each.
  hook(payload("UserPromptSubmit", R"(,"prompt":"p")" + path, "s1", "t9"));
  // Start 1000, 200, 600 against end 900, 250, 700. Input would be -100 and becomes 0, output is
  // 50 and cache read 100. The differences are floored one by one, so a falling input does not
  // wipe out the other two, and removing the 100 cached tokens from an input of 0 leaves it at 0.
  write_file(rollout, count_line(900, 250, 700) + task_line("task_complete", "t9"));
  s = hook(payload("Stop", R"(,"model":"m","last_assistant_message":"a")" + path, "s1", "t9"));
  ASSERT_EQ(s.turns.size(), 1u);
  const auto& call = s.turns[0].llm_calls[0];
  EXPECT_EQ(call.input_tokens, 0u);
  EXPECT_EQ(call.output_tokens, 50u);
  EXPECT_EQ(call.cache_read_tokens, 100u);
  EXPECT_EQ(call.cache_creation_tokens, 0u);
}

// A first Stop without model or message, then a second one with them written after the
// rollout's end of the turn: the second fills what the first left empty and completes the turn,
// its end staying the first Stop's. A repeat of the first one afterwards empties nothing.
TEST_F(CodexHook, ALaterStopFillsWhatAnEarlierOneLeftEmpty) {
  const fs::path rollout = work / "rollout.jsonl";
  write_file(rollout, meta_line("s1", "openai") + task_line("task_started", "t1"));
  const std::string path = R"(,"transcript_path":")" + rollout.string() + "\"";
  EXPECT_TRUE(hook(payload("UserPromptSubmit", R"(,"prompt":"p")" + path)).turns.empty());
  // Written after the prompt, so the start is zero and the 10 input tokens belong to this turn.
  write_file(rollout, read_file(rollout) + count_line(10, 1));
  time.advance(std::chrono::seconds(2));
  // Sets the end at second 2. The turn stays open for two reasons: it has no model, and the
  // rollout has no task_complete for t1 yet.
  EXPECT_TRUE(hook(payload("Stop", R"(,"model":null,"last_assistant_message":null)" + path)).turns.empty());
  write_file(rollout, read_file(rollout) + task_line("task_complete", "t1"));
  time.advance(std::chrono::seconds(3));
  CapturedSession s = hook(payload("Stop", R"(,"model":"gpt-5","last_assistant_message":"Done")" + path));
  ASSERT_EQ(s.turns.size(), 1u);
  EXPECT_EQ(s.turns[0].response, "Done");
  EXPECT_EQ(s.turns[0].llm_calls[0].model, "gpt-5");
  // Second 2, not the second 5 at which the completing Stop ran. This differs from a turn without
  // a rollout, where a repeated Stop moves the end.
  EXPECT_EQ(s.turns[0].ended_at, *Timestamp::make(1'767'225'602));
  EXPECT_EQ(s.turns[0].llm_calls[0].input_tokens, 10u);
  s = hook(payload("Stop", R"(,"model":null,"last_assistant_message":null)" + path));
  ASSERT_EQ(s.turns.size(), 1u);
  EXPECT_EQ(s.turns[0].response, "Done");
  EXPECT_EQ(s.turns[0].llm_calls[0].model, "gpt-5");
}

// The first turn of a fork: its rollout's counters continue from the parent's total. The turn's
// usage record gives its tokens; without one, a fork whose rollout holds no count yet has no
// start counters (zero would charge it with all its parent used), a new session starts at zero.
TEST_F(CodexHook, AForksFirstTurnCountsOnlyItsOwnTokens) {
  const fs::path rollout = work / "rollout.jsonl";
  const std::string path = R"(,"transcript_path":")" + rollout.string() + "\"";
  const std::string fork = R"({"type":"session_meta","payload":{"id":"f","forked_from_id":"p","model_provider":"openai"}})" "\n";
  // The record is tied to a turn by its turn_id. The t1 in it is a placeholder that the loop swaps
  // for the id of the case.
  const std::string record =
      R"({"type":"token_usage_record","payload":{"turn_id":"t1","usage":{"input_tokens":1050,"cached_input_tokens":425,"output_tokens":35},"turn_token_usage":{"input_tokens":1050,"cached_input_tokens":425,"output_tokens":35}}})" "\n";
  // The rollout ends at 5150 input, 180 output and 2500 cached in each case. The record gives 1050
  // - 425 = 625 input and overrides those totals. The fork without one has no start to subtract
  // and reports zeros. The new session starts at zero and is charged the full total: 5150 - 2500 =
  // 2650 input.
  struct Case {
    std::string name;
    std::string meta;
    std::string record;
    std::string usage_at_start;
    std::uint64_t input, cache_read, output;
  } cases[] = {
      {"fork with its record", fork, record, "null", 625, 425, 35},
      {"fork without a record", fork, "", "null", 0, 0, 0},
      {"new session without a record", meta_line("f", "openai"), "", R"({"input":0,"output":0,"cache_read":0,"cache_write":0})", 2650, 2500, 180},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string turn = "t" + std::to_string(++n);
    std::string lines = c.meta + task_line("task_started", turn);
    write_file(rollout, lines);
    hook(payload("UserPromptSubmit", R"(,"prompt":"p")" + path, "f", turn));
    EXPECT_NE(read_file(pending("f", turn)).find("\"usage_at_start\":" + c.usage_at_start + ","), std::string::npos) << c.name;
    std::string own = c.record;
    // The quotes are part of the match, so four characters are replaced and no other text
    // containing t1 can be hit.
    if (!own.empty()) own.replace(own.find("\"t1\""), 4, "\"" + turn + "\"");
    // Written after the prompt's call, so the start counts come from a rollout holding just its
    // metadata and task_started. The usage record and the totals appear together with the end of
    // the turn.
    write_file(rollout, lines + own + count_line(5150, 180, 2500) + task_line("task_complete", turn));
    CapturedSession s = hook(payload("Stop", R"(,"model":"gpt-5","last_assistant_message":"a")" + path, "f", turn));
    ASSERT_EQ(s.turns.size(), 1u) << c.name;
    const auto& call = s.turns[0].llm_calls[0];
    EXPECT_EQ(std::tie(call.input_tokens, call.cache_read_tokens, call.output_tokens),
              std::tie(c.input, c.cache_read, c.output)) << c.name;
  }
}

TEST_F(CodexHook, TheSessionMetadataNamesTheProviderAndTheParent) {
  const fs::path rollout = work / "rollout.jsonl";
  // The padded values check that the parent id and the role are trimmed. The agent type is taken
  // from agent_role; the nickname Rev must not appear in its place.
  const std::string source =
      R"({"subagent":{"thread_spawn":{"parent_thread_id":" parent-1 ","agent_role":"  reviewer ","agent_nickname":"Rev"}}})";
  // A first line longer than a read buffer, as the real one is.
  std::string meta = meta_line("child", "openai", source);
  // Puts 30000 characters in front of the source key, so a reader that looked at just the first
  // few kilobytes would miss the parent. If the key were absent, find would return npos and insert
  // would throw, so the test cannot pass without the padding.
  meta.insert(meta.find("\"source\""), "\"base_instructions\":\"" + std::string(30000, 'x') + "\",");
  write_file(rollout, meta + count_line(10, 1) + task_line("task_complete", "t1"));
  const std::string path = R"(,"transcript_path":")" + rollout.string() + "\"";
  hook(payload("UserPromptSubmit", R"(,"prompt":"p")" + path, "child"));
  CapturedSession s = hook(payload("Stop", R"(,"model":"claude-x","last_assistant_message":"a")" + path, "child"));
  ASSERT_EQ(s.turns.size(), 1u);
  EXPECT_EQ(s.turns[0].llm_calls[0].provider, "openai");  // the provider named wins over the model's maker
  ASSERT_TRUE(s.parent);
  EXPECT_EQ(s.parent->source_id, "parent-1");
  EXPECT_EQ(s.parent->agent_type, "reviewer");
  EXPECT_FALSE(s.parent->tool_call_id);
}

TEST_F(CodexHook, TheStoreKeysTurnsByBothIdsExactly) {
  using torvel::coding_agents::agents::pending_turn_key;
  // Both pairs join to "abc", so the key needs a boundary between the ids. The hash of two empty
  // ids below shows that the boundary is a single zero byte.
  EXPECT_NE(pending_turn_key("a", "bc"), pending_turn_key("ab", "c"));
  EXPECT_NE(pending_turn_key(" s1 ", "t"), pending_turn_key("s1", "t"));
  EXPECT_EQ(pending_turn_key("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");  // SHA-256 of one 0x00

  // A session id with spaces is taken as it is: its own file, the session's id.
  CapturedSession s = hook(payload("UserPromptSubmit", R"(,"prompt":"p")", " s1 "));
  EXPECT_EQ(s.session_id, " s1 ");
  EXPECT_TRUE(fs::exists(pending(" s1 ", "t1")));
  EXPECT_FALSE(fs::exists(pending("s1", "t1")));
  // The lock file stays, empty.
  fs::path lock = pending(" s1 ", "t1");
  lock.replace_extension(".lock");
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
}

// A file that cannot be read as a turn is replaced, not reported: the hook call still succeeds and
// the turn begins again from the event at hand.
TEST_F(CodexHook, DamagedOrLeftoverFilesGiveAFreshTurn) {
  const fs::path file = pending();
  fs::create_directories(file.parent_path());
  // The payload has no tool_name, hence the name "unknown". The start at second 1 comes from run's
  // one-second advance.
  const std::string fresh_start =
      R"({"prompt":null,"response":null,"model":null,"started_at":null,"ended_at":null,"usage_at_start":null,"usage_at_end":null,"tool_calls":[{"id":"c","name":"unknown","arguments":null,"output":null,"error":null,"started_at":"2026-01-01T00:00:01Z","ended_at":null,"status":"running"}]})";
  // A temp file of a writer that was killed is never read as the turn.
  write_file(file.parent_path() / ("." + file.filename().string() + ".99999.0.tmp"), R"({"prompt":"old"})");
  run({{payload("PreToolUse", R"(,"tool_use_id":"c")"), fresh_start, false}}, "s1", "t1");
  // Covers broken JSON, a call without name and status, an unknown status, incomplete counts, a
  // byte that is not UTF-8, and a repeated key at the top level, in the counts and in a tool call.
  for (const std::string& damaged : {std::string("{broken"), std::string(R"({"tool_calls":[{"id":"c"}]})"),
                                     std::string(R"({"tool_calls":[{"id":"c","name":"n","status":"done"}]})"),
                                     std::string(R"({"usage_at_end":{"input":1}})"), std::string("\xff"),
                                     std::string(R"({"prompt":"a","prompt":"b"})"),
                                     std::string(R"({"usage_at_start":{"input":1,"output":1,"cache_read":1,"input":2}})"),
                                     std::string(R"({"tool_calls":[{"id":"c","id":"d","name":"n","status":"running"}]})")}) {
    write_file(file, damaged);
    // Puts the clock back so that run's advance lands on second 1 again, and one expected text
    // serves the whole loop.
    time.set_wall(*Timestamp::make(1'767'225'600));
    run({{payload("PreToolUse", R"(,"tool_use_id":"c")"), fresh_start, false}}, "s1", "t1");
  }
  // Keys of the file's records may come in any order, unknown ones are passed over.
  write_file(file, R"({"x":{"a":1,"a":2},"tool_calls":[{"status":"succeeded","name":"n","id":"c","extra":true,"arguments":{"k":1,"k":2}}],"usage_at_start":{"cache_read":1,"output":2,"input":3}})");
  codex::PendingTurn t = codex::pending_turn_from_json(read_file(file));
  ASSERT_EQ(t.tool_calls.size(), 1u);
  EXPECT_EQ(t.tool_calls[0].status, ToolCallStatus::Succeeded);
  EXPECT_EQ(t.usage_at_start, (codex::TokenUsage{3, 2, 1, 0}));
  EXPECT_EQ(t.tool_calls[0].arguments, torvel::base::parse_json(R"({"k":2})"));  // kept values: the last one wins
  // Writing and reading again must give an equal turn, since the state passes through this text
  // between hook calls.
  EXPECT_EQ(codex::pending_turn_from_json(codex::write_pending_turn_json(t)), t);
}

TEST_F(CodexHook, AFileWhereTheStoreMustBeFailsTheCall) {
  // An ordinary file named events makes it impossible to create the codex folder beneath it. The
  // check asks for the message at position 0 and leaves the system's reason after it open, as that
  // text varies by platform.
  write_file(state / "events", "");
  EXPECT_EQ(error_text([&] { hook(payload("Stop")); }).rfind("failed to create " + (state / "events" / "codex").string(), 0),
            0u);
}

}  // namespace
