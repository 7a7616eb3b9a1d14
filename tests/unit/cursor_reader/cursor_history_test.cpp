/*
 * Tests how Cursor chats and agent transcripts become sessions made of turns. The chat tests write
 * composer and bubble rows to a temporary SQLite store, let it go out of scope, then load chats by
 * id through a read-only connection. The transcript tests write JSONL files and load them by path,
 * with turn times taken from the file's last write. Faults in single rows, lines or fields are
 * skipped or replaced by a fallback, while faults in the whole chat or file throw an error whose
 * exact text is compared.
 */
#include "coding_agents/agents/cursor/cursor_history.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::cursor;
using torvel::test::CursorStateDb;
using torvel::test::error_text;
using torvel::test::SqlBlob;
using torvel::test::TempDir;
using Json = nlohmann::json;

namespace {

// Dereferences the result unchecked, so pass only values that from_unix_millis accepts.
Timestamp ms(std::int64_t v) { return *Timestamp::from_unix_millis(v); }

// Keeps the given order and repeated ids. Every entry says type 1, even where the bubble is an
// answer, so the expected turns come out only if the type is taken from the bubble itself.
Json headers(std::initializer_list<const char*> ids) {
  Json out = Json::array();
  for (const char* id : ids) out.push_back({{"bubbleId", id}, {"type", 1}});
  return out;
}

}  // namespace

// A question (type 1) opens a turn and the answers (type 2) after it join that turn until the next
// question. Twelve listed ids give four turns: a0 comes before any question, u3 has a blank
// bubbleId, a3 follows the refused u3, u4 has blank text, and "missing" has no row.
TEST(CursorChat, TurnsFromBubbles) {
  TempDir dir;
  {
    CursorStateDb store(dir / "state.vscdb");
    store.put_composer("c1", {{"_v", 3},
                              {"name", " Fix the build "},
                              {"createdAt", 1000},
                              {"modelConfig", {{"modelName", "gpt-5"}}},
                              {"fullConversationHeadersOnly",
                               headers({"a0", "u1", "a1", "x", "a2", "u2", "u3", "a3", "u4", "u5", "missing", "u1"})},
                              {"subagentInfo", {{"parentComposerId", "c0"}, {"toolCallId", "t9"}}}});
    store.put_bubble("c1", "a0", {{"type", 2}, {"text", "before any question"}});
    store.put_bubble("c1", "u1", {{"type", 1}, {"bubbleId", "u1"}, {"text", " q1 "},
                                  {"createdAt", "2025-01-01T10:00:00+02:00"},
                                  {"modelInfo", {{"modelName", "claude-4"}}}});
    store.put_bubble("c1", "a1", {{"type", 2}, {"text", "part one"}, {"createdAt", 1735718400000 + 5000},
                                  {"tokenCount", {{"inputTokens", 10}, {"outputTokens", 3}}},
                                  {"toolFormerData", {{"toolCallId", " t1 "}, {"name", "run"}, {"status", "rejected"},
                                                      {"rawArgs", R"({"cmd":"ls"})"}, {"result", "not json"}}}});
    // Another type neither adds text nor closes the turn: a2, listed after it, still joins u1.
    store.put_bubble("c1", "x", {{"type", 30}, {"text", "other kind"}});
    store.put_bubble("c1", "a2", {{"type", 2}, {"text", "part two"}, {"createdAt", 1735718400000 - 9000},
                                  {"tokenCount", {{"inputTokens", -4}, {"outputTokens", 2}}},
                                  {"toolFormerData", {{"toolCallId", "t2"}, {"status", "Completed"},
                                                      {"params", {{"p", 1}}}}}});
    // A user bubble straight after another: no answer, zero tokens, end = start; no time of its
    // own: the chat's.
    store.put_bubble("c1", "u2", {{"type", 1}, {"bubbleId", "u2"}, {"text", "q2"}, {"modelInfo", {{"modelName", " "}}}});
    store.put_bubble("c1", "u3", {{"type", 1}, {"bubbleId", " "}, {"text", "no id"}});
    // A refused question still ends the turn before it: this text must not land in u2's response,
    // which is expected to stay empty.
    store.put_bubble("c1", "a3", {{"type", 2}, {"text", "lost"}});
    store.put_bubble("c1", "u4", {{"type", 1}, {"bubbleId", "u4"}, {"text", "  "}});
    store.put("bubbleId:c1:u5", SqlBlob{R"({"type":1,"bubbleId":"u5","text":"q5","createdAt":7})"});
    store.put_bubble("c1", "unlisted", {{"type", 1}, {"bubbleId", "unlisted"}, {"text", "not in headers"}});
    // Broken JSON under an id the header list does not name must not fail the load.
    store.put("bubbleId:c1:bad", std::string("{oops"));
    // "c1" is also the start of "c10", so matching keys without the closing colon would let this
    // row into the chat.
    store.put_bubble("c10", "u1", {{"type", 1}, {"bubbleId", "other chat"}, {"text", "x"}});
  }
  auto db = torvel::base::open_sqlite_read_only(dir / "state.vscdb");
  const CapturedSession s = load_cursor_chat("c1", db);
  EXPECT_EQ(s.session_id, "c1");
  EXPECT_EQ(s.title, "Fix the build");
  EXPECT_EQ(s.parent, (CodingAgentSessionParent{"c0", "t9", std::nullopt}));
  std::vector<std::string> ids;
  for (const auto& t : s.turns) ids.push_back(t.id);
  // u1 is listed twice and gives two turns, so turn ids need not be unique within a session.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "u5", "u1"}));

  const CapturedTurn& t1 = s.turns[0];
  EXPECT_EQ(t1.prompt, "q1");
  EXPECT_EQ(t1.response, "part one\n\npart two");
  EXPECT_EQ(t1.started_at, ms(1735718400000));  // 10:00 at +02:00
  // The latest answer time counts, not the last one read: a1 lies 5 s after the question, a2 9 s
  // before it.
  EXPECT_EQ(t1.ended_at, ms(1735718405000));
  ASSERT_EQ(t1.llm_calls.size(), 1u);
  const auto& call = t1.llm_calls[0];
  EXPECT_EQ(call.id, "c1:u1:llm");
  EXPECT_EQ(call.model, "claude-4");
  EXPECT_EQ(call.provider, "anthropic");
  // Token counts are summed over the turn's answers, a negative one counting as zero: 10 + 0 in, 3
  // + 2 out.
  EXPECT_EQ(call.input_tokens, 10u);
  EXPECT_EQ(call.output_tokens, 5u);
  ASSERT_EQ(t1.tool_calls.size(), 2u);
  EXPECT_EQ(t1.tool_calls[0].id, "t1");
  EXPECT_EQ(t1.tool_calls[0].status, ToolCallStatus::Denied);
  // rawArgs is a string holding JSON and gets parsed; the result below does not parse, so its text
  // is kept as a JSON string.
  EXPECT_EQ(t1.tool_calls[0].arguments, Json({{"cmd", "ls"}}));
  EXPECT_EQ(t1.tool_calls[0].output, Json("not json"));
  // The tool data has no time of its own, so the call takes its bubble's createdAt and is marked
  // as inferred.
  EXPECT_EQ(t1.tool_calls[0].started_at, ms(1735718405000));
  EXPECT_EQ(t1.tool_calls[0].timestamp_quality, TimestampQuality::Inferred);
  EXPECT_EQ(t1.tool_calls[0].association, ToolCallAssociation::Turn);
  EXPECT_EQ(t1.tool_calls[1].name, "unknown");
  // The capitalised "Completed" is not recognised and becomes Unknown instead of failing the load.
  EXPECT_EQ(t1.tool_calls[1].status, ToolCallStatus::Unknown);
  EXPECT_EQ(t1.tool_calls[1].arguments, Json({{"p", 1}}));

  const CapturedTurn& t2 = s.turns[1];
  EXPECT_EQ(t2.response, std::nullopt);
  EXPECT_EQ(t2.started_at, ms(1000));
  EXPECT_EQ(t2.ended_at, ms(1000));
  // u2's own model name is blank, so the name from the chat's modelConfig is used.
  EXPECT_EQ(t2.llm_calls[0].model, "gpt-5");
  EXPECT_EQ(t2.llm_calls[0].input_tokens, 0u);
  EXPECT_EQ(s.turns[2].started_at, ms(7));  // blob value, integer time
}

// Versions 1 and 18 load, while 0 and 19 are refused. A version that is absent, text, negative or
// looked for in an array is reported as 0. A value that is not JSON counts as gone, just like a
// chat without a row.
TEST(CursorChat, LayoutAndGoneChats) {
  TempDir dir;
  {
    CursorStateDb store(dir / "state.vscdb");
    store.put_composer("v19", {{"_v", 19}});
    store.put_composer("v0", {{"_v", 0}});
    store.put_composer("vtext", {{"_v", "3"}});
    store.put_composer("vneg", {{"_v", -2}});
    store.put_composer("none", Json::object());
    store.put_composer("array", Json::array());
    store.put("composerData:notjson", std::string("{"));
    // The highest version accepted here; without a header list the chat has no turns, which is not
    // an error.
    store.put_composer("nochat", {{"_v", 18}, {"createdAt", 5}});
    store.put_composer("undated", {{"_v", 1}, {"fullConversationHeadersOnly", headers({"u"})}});
    store.put_bubble("undated", "u", {{"type", 1}, {"bubbleId", "u"}, {"text", "q"}});
  }
  auto db = torvel::base::open_sqlite_read_only(dir / "state.vscdb");
  const std::pair<const char*, const char*> cases[] = {
      {"v19", "Cursor chat v19 has an unknown layout (version 19)"},
      {"v0", "Cursor chat v0 has an unknown layout (version 0)"},
      {"vtext", "Cursor chat vtext has an unknown layout (version 0)"},
      {"vneg", "Cursor chat vneg has an unknown layout (version 0)"},
      {"none", "Cursor chat none has an unknown layout (version 0)"},
      {"array", "Cursor chat array has an unknown layout (version 0)"},
      {"notjson", "Cursor chat notjson is gone"},
      {"deleted", "Cursor chat deleted is gone"},
  };
  for (const auto& [id, message] : cases) {
    EXPECT_EQ(error_text([&] { load_cursor_chat(id, db); }), message);
  }
  EXPECT_TRUE(load_cursor_chat("nochat", db).turns.empty());
  EXPECT_TRUE(load_cursor_chat("undated", db).turns.empty());  // no time anywhere: dropped
}

// A turn_ended line closes a chunk, and a chunk with usable user text gives one turn. The id holds
// the chunk's index, counting chunks that give nothing: 0 is empty, 1 holds "first" and "second",
// 2 has only refused user lines, and 3 runs to the end of the file. Hence s:1 and s:3.
TEST(CursorTranscript, ChunksAndTurns) {
  TempDir dir;
  const fs::path path = dir / "s.jsonl";
  const std::string lines[] = {
      R"({"type":"turn_ended"})",
      R"({"role":"user","message":{"content":[{"type":"text","text":" first "},{"type":"Text","text":"no"}]}})",
      R"({"role":"user","message":{"content":[{"type":"text","text":"second"},{"type":"text","text":"  "}]}})",
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"a1"},{"type":"tool_use","name":"Shell","input":"{\"cmd\":\"ls\"}"}]}})",
      "not json",
      R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":" "},{"type":"tool_use","name":"Read","input":{"p":1}}]}})",
      R"({"type":"turn_ended"})",
      R"({"role":"User","message":{"content":[{"type":"text","text":"wrong case"}]}})",
      R"({"role":"user","message":{"content":"plain text"}})",
      R"({"type":"turn_ended"})",
      R"({"role":"user","message":{"content":[{"type":"text","text":"last, unfinished"}]}})",
  };
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << "\r\n";
    // This unfinished tail must not fail the load, unlike the invalid byte inside a complete line
    // in UnreadableFiles.
    out << "\xe2\x82";  // a character still being written
  }
  const auto when = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  // Set after the stream has closed, since a later write would move the time the turns are
  // expected to carry.
  fs::last_write_time(path, when);
  const CapturedSession s = load_cursor_agent_transcript({"s", path, "parent", Timestamp{}});
  EXPECT_EQ(s.parent, (CodingAgentSessionParent{"parent", std::nullopt, std::nullopt}));
  EXPECT_EQ(s.title, std::nullopt);
  ASSERT_EQ(s.turns.size(), 2u);
  const CapturedTurn& t = s.turns[0];
  EXPECT_EQ(t.id, "s:1");
  // Texts of consecutive user lines are joined by a blank line; the blank part and the part typed
  // "Text" are left out.
  EXPECT_EQ(t.prompt, "first\n\nsecond");
  EXPECT_EQ(t.response, "a1");
  EXPECT_EQ(t.started_at, *Timestamp::make(1700000000));
  EXPECT_EQ(t.llm_calls[0].id, "s:1:llm");
  EXPECT_EQ(t.llm_calls[0].provider, "unknown");
  EXPECT_EQ(t.llm_calls[0].ended_at, *Timestamp::make(1700000000));
  ASSERT_EQ(t.tool_calls.size(), 3u);
  // Calls are numbered across the whole turn, not per message: Shell is 0 in the first assistant
  // line, the unnamed call and Read are 1 and 2 in the second.
  EXPECT_EQ(t.tool_calls[0].id, "s:1:tool:0");
  EXPECT_EQ(t.tool_calls[0].arguments, Json({{"cmd", "ls"}}));
  EXPECT_EQ(t.tool_calls[1].name, "unknown");
  EXPECT_EQ(t.tool_calls[1].arguments, std::nullopt);
  EXPECT_EQ(t.tool_calls[2].id, "s:1:tool:2");
  EXPECT_EQ(t.tool_calls[2].arguments, Json({{"p", 1}}));
  EXPECT_EQ(s.turns[1].id, "s:3");
  EXPECT_EQ(s.turns[1].response, std::nullopt);

  // A main transcript has no parent; a parent equal to the session is refused.
  EXPECT_EQ(load_cursor_agent_transcript({"s", path, std::nullopt, Timestamp{}}).parent, std::nullopt);
  EXPECT_EQ(load_cursor_agent_transcript({"s", path, "s", Timestamp{}}).parent, std::nullopt);
}

TEST(CursorTranscript, UnreadableFiles) {
  TempDir dir;
  // One invalid byte makes the whole file unreadable, although its second line is valid JSON. The
  // temporary stream closes at the end of this statement, so the bytes are written before the
  // load.
  std::ofstream(dir / "bad.jsonl", std::ios::binary) << "{\"a\":\"\xff\"}\n{}\n";
  fs::create_directory(dir / "folder.jsonl");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "missing.jsonl", "failed to read " + (dir / "missing.jsonl").string() + ": No such file or directory (os error 2)"},
      {dir / "bad.jsonl", "failed to read " + (dir / "bad.jsonl").string() + ": stream did not contain valid UTF-8"},
      {dir / "folder.jsonl", "failed to read " + (dir / "folder.jsonl").string() + ": not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(error_text([&] { load_cursor_agent_transcript({"s", path, std::nullopt, Timestamp{}}); }), message);
  }
}
