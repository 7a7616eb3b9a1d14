/*
 * Exercises locating, listing and rebuilding OpenCode sessions from the SQLite database that
 * OpenCode keeps. Most tests write rows through OpenCodeStore in an inner block, so the builder is
 * gone before list_opencode_sessions opens the same path. The listing carries both the session
 * rows and the open database, and that database is handed on to build_opencode_report and
 * load_opencode_session. The report is the rebuilt message JSON, while the loaded session is the
 * parsed turns, title and parent link. The last test takes the same route over a fixture database
 * and compares the result with exported JSON.
 */
#include "coding_agents/agents/opencode/opencode_store.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"
#include "support/error_text.hpp"
#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::opencode;
using torvel::test::error_text;
using torvel::test::OpenCodeStore;
using torvel::test::ScopedEnv;
using torvel::test::SqlBlob;
using torvel::test::TempDir;
using torvel::test::TempHome;
using Json = nlohmann::json;

namespace {

Json user_data(std::int64_t created) { return {{"role", "user"}, {"time", {{"created", created}}}}; }
// The completion time is 5 past the creation time, so a message created at 10 ends at 15. Neither
// this nor user_data holds an id, because the id is passed to add_message separately.
Json assistant_data(const std::string& parent, std::int64_t created) {
  return {{"role", "assistant"}, {"parentID", parent}, {"modelID", "m1"}, {"providerID", "fake"},
          {"time", {{"created", created}, {"completed", created + 5}}}, {"finish", "stop"}};
}
Json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
// Takes the data by value, so the caller's object stays as it was. Rebuilt messages carry the
// row's id inside their info, which the stored data lacks, so expected values need it added.
Json with_id(Json data, const std::string& id) {
  data["id"] = id;
  return data;
}

}  // namespace

TEST(OpenCodeStore, StorePath) {
  TempHome home;
  struct Case {
    std::optional<std::string> db;
    std::optional<std::string> data;
    fs::path expected;
  };
  // An absolute OPENCODE_DB wins over everything else. A relative or empty one is ignored, not
  // joined to a folder, so "relative.db" with "/d" still gives /d/opencode/opencode.db. An empty
  // XDG_DATA_HOME falls back to .local/share in the home folder.
  const Case cases[] = {
      {std::nullopt, "/d", "/d/opencode/opencode.db"},
      {std::nullopt, "", home.home() / ".local/share/opencode/opencode.db"},
      {"/elsewhere/oc.db", "/d", "/elsewhere/oc.db"},
      {"relative.db", "/d", "/d/opencode/opencode.db"},
      {"", "/d", "/d/opencode/opencode.db"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop body, so the two variables are set anew for each case.
    ScopedEnv a("OPENCODE_DB", c.db);
    ScopedEnv b("XDG_DATA_HOME", c.data);
    EXPECT_EQ(opencode_db_path(), c.expected);
  }
}

TEST(OpenCodeStore, ListingOrderAgentColumnAndLatestChange) {
  TempDir dir;
  // A database that does not exist is no error: the listing is empty and its db is null, so
  // callers must have a session row or check db before they dereference it.
  EXPECT_TRUE(list_opencode_sessions(dir / "none.db").sessions.empty());
  EXPECT_EQ(list_opencode_sessions(dir / "none.db").db, nullptr);
  // The second round builds a store without the agent column. Listing must still work there and
  // give no agent for any session.
  for (bool with_agent : {true, false}) {
    const fs::path path = dir / (with_agent ? "a.db" : "b.db");
    {
      OpenCodeStore store(path, with_agent);
      // The values are id, created, updated, parent, title and agent. Null for the title of ses_a
      // has to come back as no title.
      store.add_session({"ses_b", 10, 100, std::nullopt, std::string("B"), std::string("build")});
      store.add_session({"ses_a", 10, 100, "ses_b", nullptr, std::string("general")});
      // With only three values given, the builder stores "title" as the title and no agent, as the
      // expected row shows.
      store.add_session({"ses_0", 20, 100});
      // The session row lags behind its newest message and part.
      store.add_message("ses_b", "msg_1", 11, user_data(11), 150);
      store.add_part("ses_b", "msg_1", "prt_1", text("x"), 170);
      // This message changed at 90, before the session row's own 100, so the latest change of
      // ses_0 must stay 100.
      store.add_message("ses_0", "msg_2", 21, user_data(21), 90);
    }
    const auto listing = list_opencode_sessions(path);
    const std::optional<std::string> build = with_agent ? std::optional<std::string>("build") : std::nullopt;
    const std::optional<std::string> general = with_agent ? std::optional<std::string>("general") : std::nullopt;
    // Rows come by creation time, then id: ses_a and ses_b tie at 10, and ses_0 comes last with 20
    // although its id sorts first. The third value is the largest of the session, message and part
    // times, so ses_b gets 170 from 100, 150 and 170.
    const std::vector<OpenCodeSessionRow> expected = {
        {"ses_a", std::nullopt, 100, "ses_b", general, 10},
        {"ses_b", "B", 170, std::nullopt, build, 10},
        {"ses_0", "title", 100, std::nullopt, std::nullopt, 20},
    };
    EXPECT_EQ(listing.sessions, expected);
    EXPECT_NE(listing.db, nullptr);
  }
  {
    // One title of the wrong type fails the whole listing; the row is not skipped.
    OpenCodeStore store(dir / "bad.db");
    store.add_session({"ses_1", 1, 1, std::nullopt, SqlBlob{"x"}});
  }
  EXPECT_EQ(error_text([&] { list_opencode_sessions(dir / "bad.db"); }),
            "failed to list OpenCode sessions: column title is not text");
  {
    OpenCodeStore store(dir / "badutf8.db");
    store.add_session({"ses_1", 1, 1, std::nullopt, SqlBlob{"\xff"}});
    // The cast relabels the blob's bytes as text without checking them, which puts an invalid byte
    // into a text column. Without it the type check seen above would answer first.
    store.db().exec("UPDATE session SET title = CAST(title AS TEXT)");
  }
  EXPECT_EQ(error_text([&] { list_opencode_sessions(dir / "badutf8.db"); }),
            "failed to list OpenCode sessions: column title is not valid UTF-8");
}

TEST(OpenCodeStore, RebuiltReportAndParentCall) {
  TempDir dir;
  const fs::path path = dir / "opencode.db";
  {
    OpenCodeStore store(path);
    store.add_session({"ses_p", 1, 1});
    store.add_session({"ses_c", 2, 2, "ses_p", std::string("  "), std::string("explore")});
    store.add_session({"ses_r", 3, 3, std::nullopt, std::string(" Kept  ")});
    // Messages by creation time, then id; parts by id whatever their creation.
    store.add_message("ses_c", "msg_b", 10, assistant_data("msg_a", 10));
    // Shares creation time 10 with msg_b, so the id decides and the question comes before its
    // answer although it was inserted later. msg_0 was created at 20 and comes last despite its
    // lower id.
    store.add_message("ses_c", "msg_a", 10, user_data(10));
    store.add_message("ses_c", "msg_0", 20, assistant_data("msg_a", 20));
    // The stored id "stale" here and the messageID "other" in the next part must lose to the row's
    // own columns, which give prt_2 and msg_b.
    store.add_part("ses_c", "msg_b", "prt_2", Json{{"type", "text"}, {"text", "second"}, {"id", "stale"}});
    store.add_part("ses_c", "msg_b", "prt_1", Json{{"type", "step-start"}, {"messageID", "other"}});
    store.add_part("ses_c", "msg_a", "prt_3", text("question"));
    // No message row has this id, so the part must not show up in the report.
    store.add_part("ses_c", "msg_gone", "prt_4", text("orphan"));
    // The parent's parts that name the child: a mention, a second real call, the first real call.
    store.add_part("ses_p", "msg_p", "prt_m", Json{{"type", "text"}, {"text", "see ses_c"}});
    store.add_part("ses_p", "msg_p", "prt_t1",
                   Json{{"type", "tool"}, {"callID", "call_1"}, {"state", {{"metadata", {{"sessionId", "ses_c"}}}}}});
    store.add_part("ses_p", "msg_p", "prt_t2",
                   Json{{"type", "tool"}, {"callID", "call_2"}, {"state", {{"metadata", {{"sessionId", "ses_c"}}}}}});
    // The text ses_cx contains ses_c but names another session, so finding the child's id
    // somewhere in the row is not enough; the sessionId has to be equal.
    store.add_part("ses_p", "msg_p", "prt_t3",
                   Json{{"type", "tool"}, {"callID", "call_3"}, {"state", {{"metadata", {{"sessionId", "ses_cx"}}}}}});
    // Names the child but is not valid JSON. Such a row in the parent must not stop the child's
    // report from being built.
    store.add_part("ses_p", "msg_p", "prt_bad", SqlBlob{"ses_c {"});
  }
  auto listing = list_opencode_sessions(path);
  ASSERT_EQ(listing.sessions.size(), 3u);
  // Creation times 1, 2 and 3 put the child at index 1. This is a reference into the listing,
  // which has to outlive it.
  const auto& child = listing.sessions[1];
  const HookPayload report = build_opencode_report(child, *listing.db);
  const Json text = Json::parse(opencode_report_text(report));
  const Json expected = {
      {"session_id", "ses_c"},
      {"session_created", 2},
      {"parent_id", "ses_p"},
      {"agent", "explore"},
      {"tool_call_id", "call_1"},
      {"messages",
       {{{"info", {{"id", "msg_a"}, {"role", "user"}, {"time", {{"created", 10}}}}},
         {"parts", {{{"id", "prt_3"}, {"messageID", "msg_a"}, {"text", "question"}, {"type", "text"}}}}},
        {{"info", with_id(assistant_data("msg_a", 10), "msg_b")},
         {"parts",
          {{{"id", "prt_1"}, {"messageID", "msg_b"}, {"type", "step-start"}},
           {{"id", "prt_2"}, {"messageID", "msg_b"}, {"text", "second"}, {"type", "text"}}}}},
        {{"info", with_id(assistant_data("msg_a", 20), "msg_0")}, {"parts", Json::array()}}}},
  };
  EXPECT_EQ(text, expected);
  // Compact, keys ascending.
  EXPECT_EQ(opencode_report_text(report), torvel::base::to_compact_json(expected));

  const CapturedSession s = load_opencode_session(child, *listing.db);
  // The single user message opens the single turn. Its response is the one text part of the
  // answers: step-start adds no text and msg_0 has no parts.
  ASSERT_EQ(s.turns.size(), 1u);
  EXPECT_EQ(s.turns[0].response, "second");
  EXPECT_EQ(s.title, std::nullopt);  // a blank stored title
  EXPECT_EQ(s.parent, (CodingAgentSessionParent{"ses_p", "call_1", "explore"}));

  const CapturedSession root = load_opencode_session(listing.sessions[2], *listing.db);
  // Only a title that is blank throughout is dropped; this one keeps its outer spaces.
  EXPECT_EQ(root.title, " Kept  ");
  EXPECT_TRUE(root.turns.empty());
  const Json root_report = Json::parse(opencode_report_text(build_opencode_report(listing.sessions[2], *listing.db)));
  // Without a parent, agent or calling tool the report leaves those keys out instead of writing
  // null, but messages stays as an empty array.
  EXPECT_EQ(root_report, (Json{{"session_id", "ses_r"}, {"session_created", 3}, {"messages", Json::array()}}));
}

TEST(OpenCodeStore, RowThatIsNotAnObjectFailsTheSessionOnly) {
  TempDir dir;
  const fs::path path = dir / "opencode.db";
  {
    OpenCodeStore store(path);
    store.add_session({"ses_1", 1, 1});
    store.add_session({"ses_2", 2, 2});
    store.add_message("ses_1", "msg_1", 1, user_data(1));
    // Valid JSON, but a number where an object is needed. The raw string given for msg_2 below is
    // not JSON at all, and both end in the same kind of error.
    store.add_part("ses_1", "msg_1", "prt_1", Json(42));
    store.add_message("ses_2", "msg_2", 1, torvel::test::SqlValue(std::string("{not json")));
    store.add_session({"ses_3", 3, 3});
    store.add_message("ses_3", "msg_3", 3, user_data(3));
    // Both spellings are read as the same field, so a part that holds both is refused as a
    // duplicate.
    store.add_part("ses_3", "msg_3", "prt_3", Json{{"type", "tool"}, {"callID", "a"}, {"call_id", "b"}});
  }
  auto listing = list_opencode_sessions(path);
  // Listing succeeds for all three, since the broken data only matters once a session is loaded.
  ASSERT_EQ(listing.sessions.size(), 3u);
  EXPECT_EQ(error_text([&] { load_opencode_session(listing.sessions[0], *listing.db); }),
            "OpenCode stored a row that is not a JSON object: invalid type: integer, expected a map");
  EXPECT_TRUE(error_text([&] { load_opencode_session(listing.sessions[1], *listing.db); })
                  .starts_with("OpenCode stored a row that is not a JSON object: "));
  EXPECT_EQ(error_text([&] { load_opencode_session(listing.sessions[2], *listing.db); }),
            "OpenCode V1 session message has an unexpected shape: duplicate field `callID`");
}

// The store the real CLI wrote: every session rebuilds into the messages its own export gives.
TEST(OpenCodeStore, RealStoreMatchesTheExport) {
  TempDir dir;
  const fs::path fixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/opencode";
  // Works on a copy, so nothing SQLite may write to or beside the database reaches the fixtures.
  fs::copy_file(fixtures / "opencode.db", dir / "opencode.db");
  auto listing = list_opencode_sessions(dir / "opencode.db");
  ASSERT_EQ(listing.sessions.size(), 3u);
  int children = 0;
  for (const auto& row : listing.sessions) {
    std::ifstream in(fixtures / ("export-" + row.id + ".json"));
    Json exported = Json::parse(in);
    for (auto& m : exported["messages"]) {
      // Rebuilt messages and parts carry no sessionID, so it is taken out of the export before
      // comparing.
      m["info"].erase("sessionID");
      for (auto& p : m["parts"]) p.erase("sessionID");
    }
    const HookPayload report = build_opencode_report(row, *listing.db);
    EXPECT_EQ(Json(report.messages), exported["messages"]) << row.id;
    const CapturedSession s = load_opencode_session(row, *listing.db);
    // Has to stop the test on failure, because the first turn is indexed right after.
    ASSERT_EQ(s.turns.size(), 1u) << row.id;
    const auto& turn = s.turns[0];
    EXPECT_EQ(turn.response, "All done.");
    EXPECT_EQ(turn.llm_calls.size(), 2u);
    ASSERT_EQ(turn.tool_calls.size(), 1u);
    EXPECT_EQ(turn.tool_calls[0].status, ToolCallStatus::Succeeded);
    EXPECT_EQ(s.title, exported["info"]["title"].get<std::string>());
    if (row.parent_id) {
      ++children;
      EXPECT_EQ(turn.prompt, "list the files please");
      EXPECT_EQ(turn.tool_calls[0].name, "bash");
      EXPECT_EQ(s.parent, (CodingAgentSessionParent{*row.parent_id, "call_task_1", "general"}));
    }
  }
  // Proves that the parent checks in the loop ran, and for one session only; without it they could
  // be skipped unnoticed.
  EXPECT_EQ(children, 1);
}
