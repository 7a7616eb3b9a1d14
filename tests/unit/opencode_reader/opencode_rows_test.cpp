// Loading a stored session reads its rows straight into records; it must give what the rebuilt
// report gives, results and errors alike, whatever the rows hold.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "coding_agents/agents/opencode/opencode_session.hpp"
#include "coding_agents/agents/opencode/opencode_store.hpp"
#include "support/error_text.hpp"
#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::opencode;
using torvel::test::error_text;
using torvel::test::OpenCodeStore;
using torvel::test::SqlValue;
using torvel::test::TempDir;

namespace {

// One pair of stored texts. Both go into the store exactly as written, so they may be JSON of the
// wrong shape or no JSON at all; in some cases `tool` holds a text part or an array.
struct Case {
  const char* name;
  std::string assistant;  // the answer's stored `data`
  std::string tool;       // its tool part's stored `data`
};

}  // namespace

// Loads each case by both paths and compares the error text, then the whole session. The rebuilt
// report supplies the expected result, so a new case only needs a table row.
TEST(OpenCodeRows, DirectReadingMatchesTheRebuiltReport) {
  // The checks at the end of the loop rest on these texts: output 4.5 with no reasoning count
  // reads as 4, and the tool part's times 21 and 25 give 4 ms.
  const std::string plain_answer =
      R"({"role":"assistant","parentID":"msg_u","modelID":"m","providerID":"p","finish":"stop",)"
      R"("time":{"created":20,"completed":30},"tokens":{"input":3,"output":4.5,"cache":{"read":1,"write":2}}})";
  const std::string plain_tool =
      R"({"type":"tool","callID":"c1","tool":"bash","state":{"status":"completed","input":{"cmd":"ls"},)"
      R"("output":"a\nb","metadata":{"x":[1,2]},"time":{"start":21,"end":25}}})";
  const std::vector<Case> cases = {
      {"plain", plain_answer, plain_tool},
      {"created as a fraction", R"({"role":"assistant","parentID":"msg_u","time":{"created":20.5}})", plain_tool},
      {"created null", R"({"role":"assistant","parentID":"msg_u","time":{"created":null,"completed":9}})", plain_tool},
      {"created beyond i64", R"({"role":"assistant","parentID":"msg_u","time":{"created":9223372036854775808}})",
       plain_tool},
      {"time not an object", R"({"role":"assistant","parentID":"msg_u","time":null})", plain_tool},
      {"tokens null", R"({"role":"assistant","parentID":"msg_u","time":{"created":20},"tokens":{"input":null}})",
       plain_tool},
      {"cache not an object", R"({"role":"assistant","parentID":"msg_u","time":{"created":20},"tokens":{"cache":1}})",
       plain_tool},
      {"role missing", R"({"parentID":"msg_u","time":{"created":20}})", plain_tool},
      {"model not text", R"({"role":"assistant","parentID":"msg_u","modelID":7,"time":{"created":20}})", plain_tool},
      {"summary and error", R"({"role":"assistant","parentID":"msg_u","summary":"yes","error":null,"time":{"created":20}})",
       plain_tool},
      {"repeated keys", R"({"role":"user","role":"assistant","parentID":"x","parentID":"msg_u","time":{"created":20}})",
       plain_tool},
      {"call id alias", plain_answer, R"({"type":"tool","callId":"c2","state":{"status":"error","error":{"e":1}}})"},
      {"call id null", plain_answer, R"({"type":"tool","callID":null,"name":"n","state":"running"})"},
      {"call id not text", plain_answer, R"({"type":"tool","call_id":5})"},
      {"message id alias", plain_answer, R"({"type":"tool","messageId":"m"})"},
      {"ignored null", plain_answer, R"({"type":"text","text":"t","ignored":null})"},
      {"type missing", plain_answer, R"({"text":"t"})"},
      {"part not an object", plain_answer, R"([1])"},
      {"part not JSON", plain_answer, R"({"type":)"},
      {"escapes", plain_answer, R"({"type":"text","text":"caf\u00e9 \ud83d\ude00","synthetic":false})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "opencode.db";
    {
      OpenCodeStore store(path);
      store.add_session({"ses_1", 1, 1});
      store.add_message("ses_1", "msg_u", 10, SqlValue(std::string(R"({"role":"user","time":{"created":10}})")));
      store.add_part("ses_1", "msg_u", "prt_u", SqlValue(std::string(R"({"type":"text","text":"question"})")));
      store.add_message("ses_1", "msg_a", 20, SqlValue(c.assistant));
      // The part under test is followed by a sound text part, so the answer still has text to
      // respond with when the tested part is passed over.
      store.add_part("ses_1", "msg_a", "prt_a1", SqlValue(c.tool));
      store.add_part("ses_1", "msg_a", "prt_a2", SqlValue(std::string(R"({"type":"text","text":"answer"})")));
    }
    auto listing = list_opencode_sessions(path);
    // Has to stop here on a mismatch, since the next line indexes the first session. `row` refers
    // into `listing`, which must outlive both loads.
    ASSERT_EQ(listing.sessions.size(), 1u);
    const auto& row = listing.sessions[0];
    CapturedSession direct;
    CapturedSession rebuilt;
    // When a load throws, its session keeps the default value it was declared with, so two failing
    // paths still compare equal below and the error texts alone decide the case.
    const std::string direct_error = error_text([&] { direct = load_opencode_session(row, *listing.db); });
    const std::string rebuilt_error =
        error_text([&] { rebuilt = opencode_session_from_payload(build_opencode_report(row, *listing.db)); });
    EXPECT_EQ(direct_error, rebuilt_error) << c.name;
    // The rebuilt session gets its title from the row. After an error it must stay unset: `direct`
    // is then still a default session, and a title on one side would make the two differ.
    if (rebuilt_error == "(no error)") rebuilt.title = row.title;
    EXPECT_TRUE(direct == rebuilt) << c.name;
    // Agreement alone would pass if both paths made the same mistake, so the plain case also pins
    // actual values. The string_view makes == compare characters, where two const char pointers
    // would compare addresses.
    if (std::string_view(c.name) == "plain") {
      ASSERT_EQ(direct.turns.size(), 1u);
      ASSERT_EQ(direct.turns[0].tool_calls.size(), 1u);
      const auto& call = direct.turns[0].tool_calls[0];
      EXPECT_EQ(call.arguments, (JsonValue{{"cmd", "ls"}}));
      EXPECT_EQ(call.output, JsonValue("a\nb"));
      EXPECT_EQ(call.duration_ms, 4u);
      EXPECT_EQ(direct.turns[0].llm_calls[0].output_tokens, 4u);
    }
  }
}

// The rows come by the stored creation column; the messages go by their own creation times,
// stably, as the report's reader orders them.
TEST(OpenCodeRows, MessagesReorderedByTheirOwnCreationTimes) {
  TempDir dir;
  const auto path = dir / "opencode.db";
  {
    OpenCodeStore store(path);
    store.add_session({"ses_1", 1, 1});
    // Adds a message and, unless `part` is empty, one part with an id such as prt_msg_u2. `column`
    // and the creation time inside `data` are independent, and the test depends on them
    // disagreeing.
    auto add = [&](const char* id, std::int64_t column, const std::string& data, const std::string& part) {
      store.add_message("ses_1", id, column, SqlValue(data));
      if (!part.empty()) store.add_part("ses_1", id, std::string("prt_") + id, SqlValue(part));
    };
    // Left open inside the text value; each call appends the words with the closing quote and
    // brace, giving {"type":"text","text":"second"} for the first.
    const std::string text_part = R"({"type":"text","text":")";
    // The rows are stored as u2, u1, a1, a2, while the times in their data are 50, 10, 20, 50. A
    // stable sort by those times gives u1, a1, u2, a2.
    add("msg_u2", 1, R"({"role":"user","time":{"created":50}})", text_part + R"(second"})");
    add("msg_u1", 2, R"({"role":"user","time":{"created":10}})", text_part + R"(first"})");
    add("msg_a1", 3, R"({"role":"assistant","parentID":"msg_u1","time":{"created":20,"completed":30}})",
        text_part + R"(answer one"})");
    // Created with msg_u2: it stays after it.
    add("msg_a2", 4, R"({"role":"assistant","parentID":"msg_u2","time":{"created":50,"completed":60}})",
        text_part + R"(answer two"})");
    // It has no parent, time or part, and must neither fail the load nor add a third turn.
    add("msg_x", 5, R"({"role":"assistant"})", "");
  }
  auto listing = list_opencode_sessions(path);
  ASSERT_EQ(listing.sessions.size(), 1u);
  const auto& row = listing.sessions[0];
  const CapturedSession direct = load_opencode_session(row, *listing.db);
  CapturedSession rebuilt = opencode_session_from_payload(build_opencode_report(row, *listing.db));
  rebuilt.title = row.title;
  EXPECT_TRUE(direct == rebuilt);
  ASSERT_EQ(direct.turns.size(), 2u);
  EXPECT_EQ(direct.turns[0].id, "msg_u1");
  EXPECT_EQ(direct.turns[0].response, "answer one");
  EXPECT_EQ(direct.turns[1].id, "msg_u2");
  EXPECT_EQ(direct.turns[1].response, "answer two");
}

// The parts are read as they are stored and grouped by message here when the store compares its
// ids as bytes; a message's parts must still come in the order SQLite gives them by id, whatever
// the store declares or keeps its texts as.
TEST(OpenCodeRows, PartsInTheOrderOfTheirIds) {
  struct StoreCase {
    const char* name;
    const char* encoding;  // of a new database
    const char* id_column;
    // The answer's two text parts, in the order they are stored: "one" first by SQLite's order.
    std::pair<const char*, const char*> stored_first;
    std::pair<const char*, const char*> stored_second;
  };
  // With NOCASE the order is prt_a, prt_B, although the byte for B (42) sorts before the one for a
  // (61); ordering by raw bytes would put "two" first.
  const std::vector<StoreCase> cases = {
      {"in id order", "UTF-8", "id text PRIMARY KEY", {"prt_a1", "one"}, {"prt_a2", "two"}},
      {"out of id order", "UTF-8", "id text PRIMARY KEY", {"prt_a2", "two"}, {"prt_a1", "one"}},
      {"ids without case", "UTF-8", "id text PRIMARY KEY COLLATE NOCASE", {"prt_B", "two"}, {"prt_a", "one"}},
      // UTF-16LE bytes put U+0101 (01 01) before "a" (61 00); UTF-8 puts it after.
      {"texts as UTF-16", "UTF-16le", "id text PRIMARY KEY", {"prt_a", "two"}, {"prt_\u0101", "one"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "opencode.db";
    {
      torvel::test::SqliteBuilder(path).exec(std::string("PRAGMA encoding = '") + c.encoding +
                                             "'; CREATE TABLE created (x);");
      OpenCodeStore store(path);
      // Puts in a part table with the case's own id column. This must precede the inserts, since
      // dropping a table takes its rows along.
      store.db().exec(std::string("DROP TABLE part; CREATE TABLE part (") + c.id_column +
                      ", message_id text NOT NULL, session_id text NOT NULL, time_created integer NOT NULL DEFAULT 0,"
                      " time_updated integer NOT NULL, data text NOT NULL);"
                      "CREATE INDEX part_session_idx ON part (session_id);");
      store.add_session({"ses_1", 1, 1});
      store.add_message("ses_1", "msg_u", 10, SqlValue(std::string(R"({"role":"user","time":{"created":10}})")));
      store.add_message("ses_1", "msg_a", 20,
                        SqlValue(std::string(R"({"role":"assistant","parentID":"msg_u","time":{"created":20}})")));
      const auto text_part = [](const char* text) {
        return SqlValue(std::string(R"({"type":"text","text":")") + text + "\"}");
      };
      // The messages' parts interleave: a message's parts need not be stored together.
      store.add_part("ses_1", "msg_a", c.stored_first.first, text_part(c.stored_first.second));
      store.add_part("ses_1", "msg_u", "prt_u", text_part("question"));
      store.add_part("ses_1", "msg_a", c.stored_second.first, text_part(c.stored_second.second));
    }
    auto listing = list_opencode_sessions(path);
    ASSERT_EQ(listing.sessions.size(), 1u) << c.name;
    const auto& row = listing.sessions[0];
    const CapturedSession direct = load_opencode_session(row, *listing.db);
    CapturedSession rebuilt = opencode_session_from_payload(build_opencode_report(row, *listing.db));
    rebuilt.title = row.title;
    EXPECT_TRUE(direct == rebuilt) << c.name;
    ASSERT_EQ(direct.turns.size(), 1u) << c.name;
    // The user's part is stored between the answer's two, so this prompt shows that it was grouped
    // with the right message.
    EXPECT_EQ(direct.turns[0].prompt, "question") << c.name;
    EXPECT_EQ(direct.turns[0].response, "one\ntwo") << c.name;
  }
}
