/*
 * Checks how the text of a Codex rollout becomes a captured session with its id, parent, title and
 * finished turns, each with usage and tool calls. Small builders make single lines or a whole
 * turn, and tests join them in the order a rollout holds them. That order matters: tool calls and
 * token counts carry no turn id and fall to the turn that is running. Tests on plain text go
 * through load, those on files through load_codex_rollout and a temporary directory. Several
 * compare whole sessions, where a rewritten or damaged text must give the same result as a plain
 * one.
 */
#include "coding_agents/agents/codex/codex_history.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "coding_agents/agents/codex/codex_rollout.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::codex;
using torvel::base::read_file;
using torvel::test::TempDir;
using Json = nlohmann::json;

namespace {

// Used both at the end of rollout file names and as the id in metadata, so either source leads to
// the same session id.
const std::string kId = "01a2832a-2538-7bc3-afb6-a1dfe8f87c00";

// One rollout line; `time` empty leaves the line without a timestamp.
std::string line(const std::string& type, Json payload, const std::string& time = "2026-01-01T00:00:10Z") {
  // nlohmann::json writes members sorted by key, so a line starts with "payload" and has "type"
  // last. The tests that rewrite lines as text rely on this order.
  Json l = {{"type", type}, {"payload", std::move(payload)}};
  if (!time.empty()) l["timestamp"] = time;
  return l.dump() + "\n";
}
std::string event(const std::string& kind, const std::string& turn, Json extra = Json::object(),
                  const std::string& time = "2026-01-01T00:00:10Z") {
  // Members of extra are merged over these two, so a test can add fields or replace them.
  Json p = {{"type", kind}, {"turn_id", turn}};
  if (!extra.is_null()) p.update(extra);  // `{}` in a call is null
  return line("event_msg", std::move(p), time);
}
// A prompt reaches the parser as a completed item of type "UserMessage", whose content is a list
// of typed parts.
std::string user(const std::string& turn, Json content) {
  return event("item_completed", turn, {{"item", {{"type", "UserMessage"}, {"content", std::move(content)}}}});
}
Json text_item(const std::string& t, const std::string& type = "text") { return {{"type", type}, {"text", t}}; }
// The numbers are running totals of the session, not the usage of one turn, and the line names no
// turn. The input includes the cached and cache-write tokens.
std::string counts(std::uint64_t in, std::uint64_t out, std::uint64_t cached = 0, std::uint64_t write = 0) {
  return line("event_msg", {{"type", "token_count"},
                            {"info", {{"total_token_usage", {{"input_tokens", in}, {"output_tokens", out},
                                                             {"cached_input_tokens", cached},
                                                             {"cache_write_input_tokens", write}}}}}});
}
// By default a call is stamped at second 11 and its output at 12.5, so a matched pair lasts 1500
// ms.
std::string call(const std::string& id, Json extra = Json::object(), const std::string& time = "2026-01-01T00:00:11Z") {
  Json p = {{"type", "function_call"}, {"call_id", id}, {"name", "shell"}};
  if (!extra.is_null()) p.update(extra);  // `{}` in a call is null
  return line("response_item", std::move(p), time);
}
std::string output(const std::string& id, Json out, const std::string& time = "2026-01-01T00:00:12.5Z") {
  return line("response_item", {{"type", "function_call_output"}, {"call_id", id}, {"output", std::move(out)}}, time);
}
// A complete turn: started at `start`, a prompt, completed at `end` with a response.
std::string turn(const std::string& id, std::int64_t start, std::int64_t end, const std::string& prompt = "do it") {
  // These lines hold what a turn needs to be kept: a prompt, a completion and a time. The response
  // comes from the completion line.
  return event("task_started", id, {{"started_at", start}}) + user(id, {text_item(prompt)}) +
         event("task_complete", id, {{"completed_at", end}, {"last_agent_message", "done"}});
}

// Parses text without a file. The name still matters, because the session id is taken from it when
// no metadata gives one.
CapturedSession load(const std::string& text, const CodexSessionIndex& index = {},
                     const std::string& name = "rollout-2026-01-01T00-00-00-" + kId + ".jsonl") {
  return parse_codex_rollout(name, text, index);
}
// The result is dereferenced without a check, so this is only for seconds that make a valid
// timestamp.
Timestamp at(std::int64_t s) { return *Timestamp::make(s); }

}  // namespace

TEST(CodexHistory, RealRollout) {
  TempDir dir;
  // The copy gets a name in the form of a real rollout, ending in the session id.
  const fs::path path = dir / ("rollout-2026-12-17T08-41-47-" + kId + ".jsonl");
  fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/codex/rollout.jsonl", path);
  CodexSessionIndex index;
  // Titles come from the index, looked up by session id, not from the rollout.
  index.titles[kId] = "Greeting";
  const CapturedSession s = load_codex_rollout(path, index);
  EXPECT_EQ(s.session_id, kId);
  EXPECT_EQ(s.title, "Greeting");
  EXPECT_EQ(s.parent, std::nullopt);
  ASSERT_EQ(s.turns.size(), 2u);
  const CapturedTurn& t = s.turns[0];
  EXPECT_EQ(t.id, "01a2832a-25fd-7bf3-8938-5573fd69f6ba");
  EXPECT_EQ(t.prompt, "Run a command that greets me");
  EXPECT_EQ(t.response, "The tool said hello.");
  EXPECT_EQ(std::tie(t.started_at, t.ended_at), std::make_tuple(at(1797496907), at(1797496909)));
  const CodingAgentLlmCall& c = t.llm_calls.at(0);
  // The rollout gives its calls no id, so one is composed from the session and the turn. Turn ids
  // alone would not tell sessions apart.
  EXPECT_EQ(c.id, kId + ":" + t.id + ":llm");
  EXPECT_EQ(c.model, "m1");
  EXPECT_EQ(c.provider, "openai");
  // Counted from zero: the first count comes after the turn started.
  EXPECT_EQ(std::tie(c.input_tokens, c.output_tokens, c.cache_read_tokens, c.cache_creation_tokens),
            std::make_tuple(2800u, 43u, 200u, 0u));
  ASSERT_EQ(t.tool_calls.size(), 1u);
  const CodingAgentToolCall& tool = t.tool_calls[0];
  EXPECT_EQ(tool.id, "call_1");
  EXPECT_EQ(tool.name, "exec_command");
  EXPECT_EQ(tool.arguments, Json({{"cmd", "echo hello from the tool"}}));
  // Only a part is compared, since the recorded output may hold more than what the command
  // printed.
  EXPECT_NE(tool.output->get<std::string>().find("hello from the tool"), std::string::npos);
  EXPECT_EQ(tool.duration_ms, 858u);
  EXPECT_EQ(tool.timestamp_quality, TimestampQuality::Receipt);
  const CodingAgentLlmCall& c2 = s.turns[1].llm_calls.at(0);
  // Cached tokens are counted apart from the input: 2600 and 400 together make the 3000 input
  // tokens of this turn.
  EXPECT_EQ(std::tie(c2.input_tokens, c2.output_tokens, c2.cache_read_tokens), std::make_tuple(2600u, 23u, 400u));
}

// A turn is kept only if it has a text prompt, a completion and some time on its start or
// completion. In "no time at all" the user's line does carry a timestamp, and the turn is still
// dropped. Turns come in the order their ids first appear: t2 shows up first in its prompt line,
// so it stands before t1, which finishes earlier.
TEST(CodexHistory, TurnsKeptAndDropped) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"meta and context only",
       line("session_meta", {{"id", kId}}) + line("turn_context", {{"turn_id", "t1"}, {"model", "m"}}), {}},
      {"no prompt", event("task_started", "t1") + event("task_complete", "t1", {{"last_agent_message", "x"}}), {}},
      {"prompt of other item types only",
       event("task_started", "t1") + user("t1", {text_item("x", "image")}) + event("task_complete", "t1"), {}},
      {"not completed", event("task_started", "t1") + user("t1", {text_item("x")}), {}},
      {"no time at all",
       event("task_started", "t1", {}, "") + user("t1", {text_item("x")}) + event("task_complete", "t1", {}, ""), {}},
      {"order of first sight", user("t2", {text_item("b")}) + turn("t1", 5, 6) + event("task_started", "t2") +
                                   event("task_complete", "t2"),
       {"t2", "t1"}},
      {"ids trimmed, blank ids ignored", turn(" t1 ", 5, 6) + event("task_started", "  ") + event("task_complete", "t1"),
       {"t1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // Looping over a member of the returned session keeps the whole temporary alive for the loop.
    // A function call in place of the plain member would not give that guarantee in every language
    // standard.
    for (const auto& t : load(c.text).turns) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(CodexHistory, PromptsTimesAndCounters) {
  // Four turns in one rollout, since each count is read against the last one before it: moving or
  // removing a turn changes the expected numbers of the next.
  const std::string text =
      // Two user messages of one turn; item types compared without case.
      event("task_started", "t1", {{"started_at", 100}}) +
      user("t1", {text_item("first", "TEXT"), text_item("line", "Text"), {{"type", "text"}, {"text", 5}}}) +
      user("t1", {text_item("  second  ")}) + counts(1000, 200, 600, 0) +
      event("task_complete", "t1", {{"completed_at", 50}}) +  // ends before it starts
      // A fraction is ignored: the line's time is used; no completion time, no line time: end = start.
      event("task_started", "t2", {{"started_at", 1.5}}, "2026-01-01T00:00:30+01:00") + user("t2", {text_item("p2")}) +
      counts(1800, 350, 1300, 50) + event("task_complete", "t2", {}, "") +
      // Equal totals fall back to the turn's usage records; a counter lower at the end gives 0.
      event("task_started", "t3", {{"started_at", 200}}) + user("t3", {text_item("p3")}) +
      line("token_usage_record", {{"turn_id", "t3"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}) +
      line("token_usage_record", {{"turn_id", "t3"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1},
                                                               {"cached_input_tokens", 3}}}}) +
      line("token_usage_record", {{"turn_id", "t3"}, {"usage", {{"input_tokens", -1}, {"output_tokens", 1}}}}) +
      event("task_complete", "t3", {{"completed_at", 201}}) + event("task_started", "t4", {{"started_at", 300}}) +
      user("t4", {text_item("p4")}) + counts(1700, 400, 1400, 50) + event("task_complete", "t4", {{"completed_at", 301}});
  const CapturedSession s = load(text);
  ASSERT_EQ(s.turns.size(), 4u);
  // Parts of one message are joined by a line break and messages by a blank line. The part whose
  // text is the number 5 is left out, and the blanks around "second" are trimmed.
  EXPECT_EQ(s.turns[0].prompt, "first\nline\n\nsecond");
  // The completion time 50 lies before the start 100, so the end is raised to the start and no
  // turn has a negative length.
  EXPECT_EQ(std::tie(s.turns[0].started_at, s.turns[0].ended_at), std::make_tuple(at(100), at(100)));
  const auto& c1 = s.turns[0].llm_calls[0];
  // The first turn counts from zero. Its 1000 input tokens include 600 cached ones, which leaves
  // 400.
  EXPECT_EQ(std::tie(c1.input_tokens, c1.output_tokens, c1.cache_read_tokens), std::make_tuple(400u, 200u, 600u));
  // Half past midnight plus 30 seconds would be wrong here: 00:00:30 at offset +01:00 is 23:00:30
  // UTC on the day before.
  EXPECT_EQ(s.turns[1].started_at, *torvel::base::parse_rfc3339("2025-12-31T23:00:30Z"));
  EXPECT_EQ(s.turns[1].ended_at, s.turns[1].started_at);
  // The example of the counters: (1000, 200, 600, 0) to (1800, 350, 1300, 50).
  const auto& c2 = s.turns[1].llm_calls[0];
  // The differences are 800 input, 150 output, 700 cached and 50 written. The input without the
  // cache is 800 - 700 - 50 = 50.
  EXPECT_EQ(std::tie(c2.input_tokens, c2.output_tokens, c2.cache_read_tokens, c2.cache_creation_tokens),
            std::make_tuple(50u, 150u, 700u, 50u));
  const auto& c3 = s.turns[2].llm_calls[0];
  // No count falls within this turn, so its records are summed: 10 + 5 input less 3 cached gives
  // 12, and 2 + 1 output gives 3. The record with the negative input is passed over whole;
  // otherwise its output would make 4.
  EXPECT_EQ(std::tie(c3.input_tokens, c3.output_tokens, c3.cache_read_tokens), std::make_tuple(12u, 3u, 3u));
  const auto& c4 = s.turns[3].llm_calls[0];
  // The input total falls from 1800 to 1700, which counts as 0 rather than wrapping around as an
  // unsigned number. The other counters still give their differences: 400 - 350 = 50 and 1400 -
  // 1300 = 100.
  EXPECT_EQ(std::tie(c4.input_tokens, c4.output_tokens, c4.cache_read_tokens), std::make_tuple(0u, 50u, 100u));
  // No turn_context line names a model and no metadata a provider, so the defaults show.
  EXPECT_EQ(c4.model, "unknown");
  EXPECT_EQ(c4.provider, "openai");
}

TEST(CodexHistory, ToolCalls) {
  const std::string text =
      call("early") +  // before any current turn: dropped
      event("task_started", "t1", {{"started_at", 5}}) + user("t1", {text_item("p")}) +
      call("c1", {{"arguments", R"({"cmd":"ls"})"}}) + call("c2", {{"arguments", "not json"}}, "") +
      line("response_item", {{"type", "custom_tool_call"}, {"call_id", "c3"}, {"input", {{"a", 1}}}}) +
      call("  ", {}) + output("c1", R"({"exit_code":2})") + output(" c1 ", "spaced") + output("c2", "text") +
      output("nowhere", "x") + event("task_complete", "t1", {{"completed_at", 20}}) +
      // A second turn re-using an id: outputs still go to the first call recorded.
      event("task_started", "t2", {{"started_at", 30}}) + user("t2", {text_item("q")}) + call("c1", {}, "") +
      output("c1", "again", "2026-01-01T00:00:13Z") + event("task_complete", "t2", {{"completed_at", 40}});
  const CapturedSession s = load(text);
  ASSERT_EQ(s.turns.size(), 2u);
  const auto& calls = s.turns[0].tool_calls;
  // Three of the five calls written up to here are kept: "early" came before a running turn and
  // the blank id names nothing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].arguments, Json({{"cmd", "ls"}}));
  // Three outputs reach this call: the exit code, "spaced", whose id is trimmed to c1, and "again"
  // from the second turn. The last one wins.
  EXPECT_EQ(calls[0].output, Json("again"));
  EXPECT_EQ(calls[0].status, ToolCallStatus::Unknown);  // the second output replaced the first
  // The end moves with the last output: second 13 less the call's second 11.
  EXPECT_EQ(calls[0].duration_ms, 2000u);
  // Argument text that is not JSON is kept as a string, not dropped.
  EXPECT_EQ(calls[1].arguments, Json("not json"));
  EXPECT_EQ(calls[1].started_at, std::nullopt);
  EXPECT_EQ(calls[1].duration_ms, std::nullopt);  // no start time
  // The c3 line has no name. Its arguments come from "input", the member a custom tool call uses
  // in place of "arguments".
  EXPECT_EQ(calls[2].name, "unknown");
  EXPECT_EQ(calls[2].arguments, Json({{"a", 1}}));
  EXPECT_EQ(calls[2].output, std::nullopt);
  ASSERT_EQ(s.turns[1].tool_calls.size(), 1u);
  // The second turn's call has the same id c1, but outputs go to the first call with that id, so
  // this one stays without any.
  EXPECT_EQ(s.turns[1].tool_calls[0].output, std::nullopt);

  // The first output alone: the exit code decides.
  const CapturedSession once = load(event("task_started", "t1", {{"started_at", 5}}) + user("t1", {text_item("p")}) +
                                    call("c1") + output("c1", R"({"exit_code":2})") +
                                    event("task_complete", "t1", {{"completed_at", 20}}));
  EXPECT_EQ(once.turns[0].tool_calls[0].status, ToolCallStatus::Failed);
  EXPECT_EQ(once.turns[0].tool_calls[0].error, "tool exited with code 2");
  // From second 11 to 12.5, the default times of the two builders.
  EXPECT_EQ(once.turns[0].tool_calls[0].duration_ms, 1500u);
}

// The id is the first one in the metadata that is not blank, else the one in the file name. The
// parent named in the metadata comes before the one in the index, and title and parent are looked
// up under the id finally chosen. So with the id "real" the index entries for kId no longer apply,
// although the file name still holds kId.
TEST(CodexHistory, SessionIdParentTitleAndProvider) {
  CodexSessionIndex index;
  index.titles = {{kId, "T"}, {"short", "S"}};
  index.parents = {{kId, "from-index"}, {"short", "p"}};
  // The parent sits deep inside the "source" member, as a session started by another one records
  // it.
  const std::string spawned = R"({"subagent":{"thread_spawn":{"parent_thread_id":"from-meta","depth":1}}})";
  struct Case {
    const char* name;
    std::string text;
    std::string file;
    std::string id;
    std::optional<std::string> parent;
    std::optional<std::string> provider;
  };
  // For this form of name the id is the part after the date and time; for a name such as
  // "short.jsonl" it is the whole stem. A name that is not UTF-8 gives an empty id, but the turns
  // are still read.
  const std::string uuid_file = "rollout-2026-01-01T00-00-00-" + kId + ".jsonl";
  const std::string body = turn("t1", 5, 6);
  const Case cases[] = {
      {"fallback id from the name, parent from the index", body, uuid_file, kId, "from-index", "openai"},
      {"short stem", body, "short.jsonl", "short", "p", "openai"},
      {"blank id then a real one", line("session_meta", {{"id", " "}}) + line("session_meta", {{"id", "real"}}) + body,
       uuid_file, "real", std::nullopt, "openai"},
      {"parent from the metadata", line("session_meta", {{"id", kId}, {"source", Json::parse(spawned)}}) + body,
       uuid_file, kId, "from-meta", "openai"},
      {"bedrock", line("session_meta", {{"id", "x"}, {"model_provider", "amazon-bedrock"}}) + body, uuid_file, "x",
       std::nullopt, "aws-bedrock"},
      {"only the first metadata counts",
       line("session_meta", {{"id", "x"}}) + line("session_meta", {{"id", "y"}, {"model_provider", "amazon-bedrock"}}) +
           body,
       uuid_file, "x", std::nullopt, "openai"},
      {"name not UTF-8", body, "rollout-\xff.jsonl", "", std::nullopt, "openai"},
  };
  for (const auto& c : cases) {
    const CapturedSession s = load(c.text, index, c.file);
    EXPECT_EQ(s.session_id, c.id) << c.name;
    EXPECT_EQ(s.parent ? std::optional(s.parent->source_id) : std::nullopt, c.parent) << c.name;
    ASSERT_EQ(s.turns.size(), 1u) << c.name;
    EXPECT_EQ(s.turns[0].llm_calls[0].provider, c.provider) << c.name;
    // The expected title is taken from the index by the expected id, so a case without an entry
    // also checks that no title is made up.
    EXPECT_EQ(s.title, index.titles.contains(c.id) ? std::optional(index.titles.at(c.id)) : std::nullopt) << c.name;
  }
}

TEST(CodexHistory, UnreadableFiles) {
  TempDir dir;
  // The last two bytes are the beginning of a three-byte UTF-8 character, as a reader sees them
  // while the file is still being written. The unnamed stream closes at the end of the statement,
  // so the data is on file before it is read.
  std::ofstream(dir / "cut.jsonl", std::ios::binary) << turn("t1", 1, 2) << "{\"x\":\"\xe2\x82";
  fs::create_directory(dir / "dir.jsonl");
  // The message must hold both the path and the reason, as this text is all a user has to find the
  // file by.
  EXPECT_EQ(torvel::test::error_text([&] { load_codex_rollout(dir / "dir.jsonl", {}); }),
            "failed to read " + (dir / "dir.jsonl").string() + ": not a regular file");
  // A character still being written at the very end: the text before it is read.
  EXPECT_EQ(load_codex_rollout(dir / "cut.jsonl", {}).turns.size(), 1u);
}

// The real Codex's rollout with one byte that is not UTF-8 in one of its lines: that line alone is
// lost, every other turn is read as before.
TEST(CodexHistory, ALineThatIsNotUtf8IsPassedOver) {
  TempDir dir;
  const std::string text = read_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/codex/rollout.jsonl");
  const fs::path path = dir / ("rollout-2026-12-17T08-41-47-" + kId + ".jsonl");
  fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/codex/rollout.jsonl", path);
  // The undamaged session has to be loaded before the loop, which overwrites the file at this
  // path.
  const CapturedSession whole = load_codex_rollout(path, {});
  ASSERT_EQ(whole.turns.size(), 2u);
  // Damage to the token count line leaves the first turn as it was, because the turn's usage comes
  // from its records. A lost usage record changes the turn's numbers, and a lost prompt line drops
  // the turn.
  struct Case {
    std::string name;
    std::string mark;  // the byte in its middle is replaced
    bool first_turn_read;
  } cases[] = {
      {"user line", R"("type":"input_text","text":"Run a command that greets me")", true},
      {"assistant line", R"("role":"assistant")", true},
      {"token count line", R"("type":"token_count")", true},
      {"token usage record", R"("response_id":"resp_2")", false},
      {"the prompt's line", R"("type":"text","text":"Run a command that greets me")", false},
  };
  for (const Case& c : cases) {
    // Only the first occurrence is damaged, which lies in the first turn. The ASSERT keeps a
    // changed fixture from turning the case into one that damages nothing.
    const std::size_t at = text.find(c.mark);
    ASSERT_NE(at, std::string::npos) << c.name;
    std::string broken = text;
    // The byte 0xFF occurs nowhere in UTF-8. It replaces a byte instead of adding one, so the line
    // breaks and all other lines stay in place. The damage starts from the whole text each time
    // and does not add up over the cases.
    broken[at + c.mark.size() / 2] = '\xff';
    torvel::base::write_file(path, broken);
    CapturedSession s;
    ASSERT_NO_THROW(s = load_codex_rollout(path, {})) << c.name;
    EXPECT_EQ(s.session_id, kId) << c.name;
    // The second turn as before; the first one too unless its prompt or its usage was lost.
    ASSERT_FALSE(s.turns.empty()) << c.name;
    // Taken from the back because the first turn may be missing, which would shift the second to
    // index 0.
    const CapturedTurn& second = s.turns.back();
    EXPECT_EQ(second.id, whole.turns[1].id) << c.name;
    EXPECT_EQ(second.prompt, whole.turns[1].prompt) << c.name;
    EXPECT_EQ(second.llm_calls, whole.turns[1].llm_calls) << c.name;
    if (c.first_turn_read) {
      ASSERT_EQ(s.turns.size(), 2u) << c.name;
      EXPECT_EQ(s.turns[0].prompt, whole.turns[0].prompt) << c.name;
      EXPECT_EQ(s.turns[0].llm_calls, whole.turns[0].llm_calls) << c.name;
    } else if (s.turns.size() == 2) {
      // If the first turn survives, its prompt was read, so the lost line must show in its usage.
      EXPECT_NE(s.turns[0].llm_calls, whole.turns[0].llm_calls) << c.name;
    }
  }
}

// A fork of a two-turn session made with the real Codex: its rollout's counters continue from
// the parent's total. Each session gives its own turns once, each with the usage its
// "token_usage_record" lines give it.
TEST(CodexHistory, ARealForkCountsOnlyItsOwnTurnsTokens) {
  // The files are only read, so they are loaded in place without a temporary copy.
  const fs::path fixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/codex/fork";
  std::set<std::string> turn_ids;
  std::size_t turns = 0;
  for (const char* name : {"parent.jsonl", "fork.jsonl"}) {
    // An independent reading of the records: the last `turn_token_usage` of each turn.
    std::map<std::string, Json> recorded;
    std::ifstream in(fixtures / name);
    for (std::string l; std::getline(in, l);) {
      const Json j = Json::parse(l);
      // Later records overwrite earlier ones, as each gives the turn's usage so far. The brackets
      // on a const Json need the key to be present, so each line of these fixtures must have a
      // "type".
      if (j["type"] == "token_usage_record") recorded[j["payload"]["turn_id"].get<std::string>()] = j["payload"]["turn_token_usage"];
    }
    const CapturedSession s = load_codex_rollout(fixtures / name, {});
    EXPECT_EQ(s.turns.size(), std::string(name) == "fork.jsonl" ? 1u : 2u) << name;
    // A turn of the parent repeated in the fork, or one without a record, would make these numbers
    // differ.
    EXPECT_EQ(recorded.size(), s.turns.size()) << name;
    for (const CapturedTurn& t : s.turns) {
      ++turns;
      turn_ids.insert(t.id);
      // The at call throws for a turn without a record, which fails the test instead of comparing
      // with an empty value.
      const Json& u = recorded.at(t.id);
      const CodingAgentLlmCall& c = t.llm_calls.at(0);
      // The recorded input includes the cached tokens. The numbers are unsigned, so the
      // subtraction needs the input to be at least as large as the cached part.
      EXPECT_EQ(c.input_tokens, u["input_tokens"].get<std::uint64_t>() - u["cached_input_tokens"].get<std::uint64_t>()) << t.id;
      EXPECT_EQ(c.cache_read_tokens, u["cached_input_tokens"].get<std::uint64_t>()) << t.id;
      EXPECT_EQ(c.output_tokens, u["output_tokens"].get<std::uint64_t>()) << t.id;
    }
  }
  // Two turns of the parent and one of the fork. As many distinct ids as turns means that neither
  // file gives a turn of the other again.
  EXPECT_EQ(turns, 3u);
  EXPECT_EQ(turn_ids.size(), 3u);
}

// A turn's own usage: its records, else its token counts from the counters before the first
// one's answer; the difference from the last count before it only where neither tells. A fork
// whose rollout holds no count of its parent has no start to count from.
TEST(CodexHistory, ATurnsOwnUsage) {
  // A count line that gives the usage of the last answer beside the running totals, so the totals
  // before that answer can be worked out.
  auto last_counts = [](std::uint64_t in, std::uint64_t out, std::uint64_t last_in, std::uint64_t last_out) {
    return line("event_msg", {{"type", "token_count"},
                              {"info", {{"total_token_usage", {{"input_tokens", in}, {"output_tokens", out}}},
                                        {"last_token_usage", {{"input_tokens", last_in}, {"output_tokens", last_out}}}}}});
  };
  // A record with both the usage of one answer and that of the turn so far, which need not be
  // added up again.
  auto record = [](const std::string& id, std::uint64_t in, std::uint64_t out, std::uint64_t turn_in, std::uint64_t turn_out) {
    return line("token_usage_record", {{"turn_id", id},
                                       {"usage", {{"input_tokens", in}, {"output_tokens", out}}},
                                       {"turn_token_usage", {{"input_tokens", turn_in}, {"output_tokens", turn_out}}}});
  };
  auto started = [](const std::string& id) { return event("task_started", id, {{"started_at", 1}}) + user(id, {text_item("p")}); };
  auto done = [](const std::string& id) { return event("task_complete", id, {{"completed_at", 2}}); };
  // Metadata of a session forked from another: its totals may go on from the parent's, so they
  // cannot be taken to start at zero.
  const std::string fork_meta = line("session_meta", {{"id", "f"}, {"forked_from_id", "p"}});
  // A record without the turn's own sum, so its 8 and 2 have to be added to what came before.
  const std::string plain_record = line("token_usage_record", {{"turn_id", "t"}, {"usage", {{"input_tokens", 8}, {"output_tokens", 2}}}});
  // After a record with the turn usage 10 and 1, the plain record adds 8 and 2, giving 18 and 3.
  // For the fork with last usages, the start is 5010 - 10 = 5000 input and 501 - 1 = 500 output,
  // so the totals 5030 and 503 give 30 and 3. Without a last usage or a count of the parent no
  // start is known, and the result is 0 rather than the parent's 5030.
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t input, output;
    bool in_the_tail;  // the hook's reading of the rollout's end gives the same (else it counts from its own start)
  } cases[] = {
      {"the last record's turn usage", started("t") + record("t", 10, 1, 10, 1) + record("t", 20, 2, 30, 3) + counts(5030, 503) + done("t"), 30, 3, true},
      {"records without turn usage are summed",
       started("t") + line("token_usage_record", {{"turn_id", "t"}, {"usage", {{"input_tokens", 7}, {"output_tokens", 1}}}}) +
           plain_record + done("t"),
       15, 3, true},
      {"the last record without turn usage", started("t") + record("t", 10, 1, 10, 1) + plain_record + done("t"), 18, 3, true},
      {"a fork's counts with their last usage", fork_meta + started("t") + last_counts(5010, 501, 10, 1) + last_counts(5030, 503, 20, 2) + done("t"), 30, 3, true},
      {"a fork whose rollout took over its parent's count", fork_meta + counts(5000, 500) + started("t") + counts(5030, 503) + done("t"), 30, 3, false},
      {"a fork with no count of its parent", fork_meta + started("t") + counts(5030, 503) + done("t"), 0, 0, false},
      {"a session's first turn counts from zero", started("t") + counts(30, 3) + done("t"), 30, 3, false},
  };
  for (const Case& c : cases) {
    const CapturedSession s = load(c.text);
    ASSERT_EQ(s.turns.size(), 1u) << c.name;
    const CodingAgentLlmCall& call = s.turns[0].llm_calls.at(0);
    EXPECT_EQ(std::tie(call.input_tokens, call.output_tokens), std::tie(c.input, c.output)) << c.name;
    // The same text goes through the reader for the end of a rollout, which is asked for one turn
    // by its id. The two readers must agree wherever the turn's own lines tell its usage.
    const auto tail = read_rollout_tail(c.text, "t");
    ASSERT_TRUE(tail) << c.name;
    EXPECT_TRUE(tail->turn_finished) << c.name;
    if (c.in_the_tail) {
      ASSERT_TRUE(tail->turn_usage) << c.name;
      EXPECT_EQ(std::tie(tail->turn_usage->input, tail->turn_usage->output), std::tie(c.input, c.output)) << c.name;
    } else {
      // Here the usage follows only from what came before the turn. The tail reader must leave it
      // open rather than report a number, while still seeing that the turn has finished.
      EXPECT_FALSE(tail->turn_usage) << c.name;
    }
  }
}

// Texts of tool arguments become JSON only when all of the text is one JSON value.
TEST(CodexHistory, ArgumentTextsThatHoldJson) {
  // The number 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so
  // it becomes a floating-point value. Two values in a row are not one JSON value and stay text,
  // as do the empty and the blank text, which keep their blanks.
  const std::vector<std::pair<std::string, Json>> cases = {
      {" \t[1, 2]\n", Json::array({1, 2})},
      {"-3", Json(-3)},
      {"null", Json(nullptr)},
      {"true", Json(true)},
      {"\"quoted\"", Json("quoted")},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"", Json("")},
      {"   ", Json("   ")},
      {"truex", Json("truex")},
      {"- 1", Json("- 1")},
      {"{\"a\":1} {}", Json("{\"a\":1} {}")},
      {"\xEF\xBB\xBF{}", Json("\xEF\xBB\xBF{}")},  // a byte-order mark is no JSON white space
      {"ls -la", Json("ls -la")},
  };
  for (const auto& [arguments, expected] : cases) {
    const CapturedSession s = load(event("task_started", "t1", {{"started_at", 5}}) + user("t1", {text_item("p")}) +
                                   call("c1", {{"arguments", arguments}}) +
                                   event("task_complete", "t1", {{"completed_at", 20}}));
    ASSERT_EQ(s.turns.size(), 1u);
    ASSERT_EQ(s.turns[0].tool_calls.size(), 1u);
    // Json values also compare by kind, so the text "truex" and the value true cannot be mixed up.
    EXPECT_EQ(s.turns[0].tool_calls[0].arguments, expected) << arguments;
  }
}

// Lines are told apart before parsing by the type names they hold; a name spelled with escapes
// is the same name.
TEST(CodexHistory, TypeNamesSpelledWithEscapes) {
  // Holds each line type that the parser tells apart, so that rewriting the names below reaches
  // all of them.
  const std::string plain =
      line("session_meta", {{"id", kId}, {"model_provider", "openai"}}) +
      line("turn_context", {{"turn_id", "t1"}, {"model", "gpt-x"}}) + event("task_started", "t1", {{"started_at", 5}}) +
      user("t1", {text_item("p")}) +
      // Completed items other than the user's message add no prompt, also when they name one.
      event("item_completed", "t1", {{"item", {{"type", "AgentMessage"}, {"content", {text_item("a")}}}}}) +
      event("item_completed", "t1",
            {{"item", {{"type", "AgentMessage"}, {"content", {text_item("\"UserMessage\"")}}}}}) +
      counts(10, 2) + call("c1", {{"arguments", "{}"}}) +
      line("response_item", {{"type", "custom_tool_call"}, {"call_id", "c2"}, {"input", "x"}}) + output("c1", "ok") +
      line("response_item", {{"type", "custom_tool_call_output"}, {"call_id", "c2"}, {"output", "done"}}) +
      line("token_usage_record", {{"turn_id", "t1"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}}) +
      counts(30, 5) + event("task_complete", "t1", {{"completed_at", 20}, {"last_agent_message", "r"}});
  std::string escaped = plain;
  for (const char* name : {"session_meta", "turn_context", "task_started", "item_completed", "token_count",
                           "function_call", "custom_tool_call", "function_call_output", "custom_tool_call_output",
                           "token_usage_record", "task_complete"}) {
    std::string spelled = name;
    spelled.replace(spelled.find('_'), 1, "\\u005f");
    // Searching with both quotes keeps "function_call" from matching inside
    // "function_call_output". The search may go on from the same place, because the rewritten name
    // no longer matches.
    for (std::size_t at = escaped.find(std::string("\"") + name + "\""); at != std::string::npos;
         at = escaped.find(std::string("\"") + name + "\"", at)) {
      escaped.replace(at + 1, std::strlen(name), spelled);
    }
  }
  for (std::size_t at = escaped.find("\"UserMessage\""); at != std::string::npos; at = escaped.find("\"UserMessage\"", at)) {
    escaped.replace(at + 1, 11, "User\\u004dessage");
  }
  // If the builders wrote the names another way, nothing would be replaced and the comparison at
  // the end would pass without testing anything. These two checks rule that out.
  ASSERT_EQ(escaped.find("\"task_"), std::string::npos);
  ASSERT_EQ(escaped.find("\"UserMessage\""), std::string::npos);
  const CapturedSession expected = load(plain);
  // The plain text is checked first, since two sessions that are both empty would be equal too.
  ASSERT_EQ(expected.turns.size(), 1u);
  EXPECT_EQ(expected.turns[0].prompt, "p");
  ASSERT_EQ(expected.turns[0].tool_calls.size(), 2u);
  EXPECT_EQ(expected.turns[0].tool_calls[1].output, Json("done"));
  // The turn's own usage record, not the counts around it.
  EXPECT_EQ(expected.turns[0].llm_calls[0].input_tokens, 3u);
  EXPECT_EQ(expected.turns[0].llm_calls[0].output_tokens, 4u);
  EXPECT_EQ(load(escaped), expected);
}

// A file longer than one read: lines that cross the reads, one longer than a read, read as the
// text itself.
TEST(CodexHistory, LargeFileReadLikeItsText) {
  TempDir dir;
  std::string text = line("session_meta", {{"id", kId}});
  // The text grows to at least 5 * 2^19 bytes, or 2.5 MiB. Turn 7 alone has a prompt of 2^21
  // bytes, or 2 MiB, and the small turns fill the rest.
  for (int i = 0; text.size() < (std::size_t{5} << 19); ++i) {
    const std::string id = "t" + std::to_string(i);
    text += i == 7 ? turn(id, i, i + 1, std::string(std::size_t{1} << 21, 'p')) : turn(id, i, i + 1);
  }
  const fs::path path = dir / ("rollout-2026-01-01T00-00-00-" + kId + ".jsonl");
  // Binary mode keeps the bytes equal to the text on each platform, and the unnamed stream has
  // closed the file before the load.
  std::ofstream(path, std::ios::binary) << text;
  const CapturedSession s = load_codex_rollout(path, {});
  EXPECT_GT(s.turns.size(), 500u);
  // Turns keep their order, so index 7 is the turn with the long prompt, which must arrive in
  // full.
  EXPECT_EQ(s.turns[7].prompt.size(), std::size_t{1} << 21);
  // The file has the same name that load uses by default, so only the way of reading differs.
  EXPECT_EQ(s, load(text));
}

// Lines are chosen for parsing by the text of their "type" members: white space around the
// colon, a repeated member (the last one counts) and members in any order are the same lines,
// and a line of a read kind that is not valid JSON is still skipped whole.
TEST(CodexHistory, LinesChosenByTheirTypeMembers) {
  const std::string plain = line("session_meta", {{"id", kId}}) +
                            line("turn_context", {{"turn_id", "t1"}, {"model", "gpt-x"}}) +
                            event("task_started", "t1", {{"started_at", 5}}) + user("t1", {text_item("p")}) +
                            counts(10, 2) + call("c1", {{"arguments", "{\"a\":1}"}}) + output("c1", "ok") +
                            line("token_usage_record", {{"turn_id", "t1"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}}) +
                            counts(30, 5) + event("task_complete", "t1", {{"completed_at", 20}, {"last_agent_message", "r"}});
  // The checks after this make sure the baseline holds a tool call, a model and usage, so a lost
  // line of these kinds would show in the comparisons.
  const CapturedSession expected = load(plain);
  ASSERT_EQ(expected.turns.size(), 1u);
  ASSERT_EQ(expected.turns[0].tool_calls.size(), 1u);
  ASSERT_EQ(expected.turns[0].llm_calls[0].model, "gpt-x");
  ASSERT_EQ(expected.turns[0].llm_calls[0].input_tokens, 3u);  // its usage record

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = plain;
    // The search goes on behind the inserted text. In the case "object members first" the new text
    // contains the old one, and a search from the same place would never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  // In the repeated case a false type is put at the front of both the line and its payload. The
  // real ones come later, because members are written in key order, and so they win. In the last
  // case the "type" inside the nested object x must not be taken for the payload's own.
  const std::pair<const char*, std::string> same[] = {
      {"white space around the colon", replaced("\"type\":\"", "\"type\" \t\r: \"")},
      {"white space before the key", replaced("\"type\":", "  \"type\"\t:")},
      {"a repeated type member", replaced("{\"payload\":{", "{\"type\":\"message\",\"payload\":{\"type\":\"reasoning\",")},
      {"object members first", replaced("\"payload\":{", "\"payload\":{\"x\":{\"type\":\"message\"},")},
  };
  for (const auto& [name, text] : same) {
    // A replacement that matched nothing would leave the text as it was and make the comparison
    // below pass for no reason.
    ASSERT_NE(text, plain) << name;
    EXPECT_EQ(load(text), expected) << name;
  }

  // Lines of read kinds that are not JSON, each in front of the task_complete line: skipped.
  const std::string complete = event("task_complete", "t1", {{"completed_at", 20}, {"last_agent_message", "r"}});
  // Cuts the last line off the text, so it has to be built with exactly the same values as the
  // task_complete line in the plain text.
  const std::string before = plain.substr(0, plain.size() - complete.size());
  // Each would change the model or the counters if it were read.
  const std::pair<const char*, std::string> malformed[] = {
      {"cut short", "{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"t1\",\"model\":\"other\"}\n"},
      {"an invalid literal in a member not read",
       "{\"type\":\"token_usage_record\",\"payload\":{\"turn_id\":\"t1\",\"x\":tru,\"turn_token_usage\":"
       "{\"input_tokens\":99,\"output_tokens\":99}}}\n"},
      {"a leading zero in a member not read",
       "{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"t1\",\"model\":\"other\",\"n\":01}}\n"},
      {"a raw tab in a text not read",
       "{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"t1\",\"model\":\"other\",\"s\":\"a\tb\"}}\n"},
      {"a missing comma in an array not read",
       "{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"t1\",\"model\":\"other\",\"a\":[1 2]}}\n"},
      {"content after the object", "{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"t1\",\"model\":\"other\"}} x\n"},
      {"an invalid escape", "{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"t1\",\"model\":\"o\\qther\"}}\n"},
  };
  // The counterpart to the malformed lines: the same kind of line, but valid JSON.
  const std::string valid = "{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"t1\",\"model\":\"other\"}}\n";
  // Shows that a line in this place does change the model when it is read. Without this check,
  // equal sessions below would not prove that the bad lines were skipped because they are
  // malformed.
  EXPECT_EQ(load(before + valid + complete).turns.at(0).llm_calls.at(0).model, "other");
  // A bad line must have no effect at all, even if the members that matter stand before the error.
  // Reading them early would leave the model "other" or the usage 99 behind.
  for (const auto& [name, bad] : malformed) EXPECT_EQ(load(before + bad + complete), expected) << name;
}
