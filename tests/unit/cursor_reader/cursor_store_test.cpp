/*
 * Checks how Cursor's data is found and read: the config folder, the state database path, JSON
 * values by key, a composer's parent and the list of transcript files. Tests that need a disk or
 * environment set up their own temporary one and compare the returned values. Absent or unusable
 * data comes back as nullopt or an empty list, but a database without the cursorDiskKV table
 * throws.
 */
#include "coding_agents/agents/cursor/cursor_store.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/sqlite_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::cursor;
using torvel::test::CursorStateDb;
using torvel::test::ScopedEnv;
using torvel::test::SqlBlob;
using torvel::test::TempDir;
using torvel::test::TempHome;

namespace {

// Creates the parent folders and a small file, then sets its time. The order matters: the
// temporary stream closes at the end of its statement, so the write cannot move the time
// afterwards.
void touch(const fs::path& p, std::int64_t unix_seconds) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "{}\n";
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

}  // namespace

// CURSOR_CONFIG_DIR comes first and is used as it stands, even when relative. Next comes
// XDG_CONFIG_HOME with "cursor" added, then the home folder with ".cursor". An empty variable
// counts as unset.
TEST(CursorStore, ConfigDirFollowsNonEmptyVariables) {
  TempHome home;
  struct Case {
    std::optional<std::string> cursor_dir;
    std::optional<std::string> xdg_config;
    fs::path expected;
  };
  const Case cases[] = {
      {"/c/dir", "/x", "/c/dir"},
      {"", "/x", "/x/cursor"},
      {std::nullopt, "/x", "/x/cursor"},
      {"", "", home.home() / ".cursor"},
      {"", std::nullopt, home.home() / ".cursor"},
      {"relative", std::nullopt, "relative"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("CURSOR_CONFIG_DIR", c.cursor_dir);
    ScopedEnv b("XDG_CONFIG_HOME", c.xdg_config);
    EXPECT_EQ(cursor_config_dir(), c.expected) << c.expected;
    EXPECT_EQ(cursor_projects_dir(), c.expected / "projects");
  }
}

TEST(CursorStore, StateDbPathOnlyForARegularFile) {
  TempDir dir;
  torvel::platform::FakeKnownFolders folders;
  EXPECT_EQ(cursor_state_db_path(folders), std::nullopt);  // no roaming folder
  folders.roaming_dir = dir.path();
  const fs::path db = dir / "Cursor/User/globalStorage/state.vscdb";
  EXPECT_EQ(cursor_state_db_path(folders), std::nullopt);
  fs::create_directories(db);
  EXPECT_EQ(cursor_state_db_path(folders), std::nullopt);  // a folder does not count
  // Removes only the empty folder at the end of the path; its parents stay, so the link can be
  // created in the same place.
  fs::remove(db);
  std::ofstream(dir / "real.vscdb") << "";
  fs::create_symlink(dir / "real.vscdb", db);
  // A link to a regular file counts, even an empty one, and the link's own path is returned, not
  // its target.
  EXPECT_EQ(cursor_state_db_path(folders), db);
}

TEST(CursorStore, DiskKvReadsTextAndBlobJson) {
  TempDir dir;
  {
    CursorStateDb store(dir / "state.vscdb");
    store.put_json("composerData:text", {{"a", 1}});
    store.put_json("composerData:blob", {{"a", 1}}, true);
    store.put("null", nullptr);
    store.put("int", std::int64_t{5});
    store.put("real", 1.5);
    store.put("not json", std::string("{oops"));
    store.put("not utf8", SqlBlob{"\"\xff\""});
    // For a repeated key the last value wins, so b is expected to be 3.
    store.put("dupes", std::string(R"({"b":1,"a":2,"b":3})"));
  }
  auto db = torvel::base::open_sqlite_read_only(dir / "state.vscdb");
  EXPECT_EQ(read_cursor_disk_kv(db, "composerData:text"), JsonValue({{"a", 1}}));
  EXPECT_EQ(read_cursor_disk_kv(db, "composerData:blob"), JsonValue({{"a", 1}}));
  // Values of the wrong type, unparsable text and absent keys look the same to the caller. The
  // last key differs from a stored one only in case, so keys must match exactly.
  for (const char* key : {"null", "int", "real", "not json", "not utf8", "missing", "COMPOSERDATA:text"}) {
    EXPECT_EQ(read_cursor_disk_kv(db, key), std::nullopt) << key;
  }
  EXPECT_EQ(read_cursor_disk_kv(db, "dupes"), JsonValue::parse(R"({"a":2,"b":3})"));

  torvel::test::SqliteBuilder(dir / "other.db").exec("CREATE TABLE x (v)");
  auto other = torvel::base::open_sqlite_read_only(dir / "other.db");
  try {
    read_cursor_disk_kv(other, "k");
    // Reached only if the read returns: a missing table must throw, unlike a missing key.
    FAIL();
  } catch (const torvel::base::Error& e) {
    EXPECT_EQ(e.format_chain(), "no such table: cursorDiskKV");
  }
}

TEST(CursorStore, ComposerParent) {
  struct Case {
    const char* value;
    std::optional<CodingAgentSessionParent> expected;
  };
  auto parent = [](std::string id, std::optional<std::string> tool, std::optional<std::string> type) {
    return CodingAgentSessionParent{std::move(id), std::move(tool), std::move(type)};
  };
  // A parentComposerId that is not a string, such as 7, gives way to rootParentConversationId, and
  // a toolCallId of 3 is dropped without losing the parent. Ids and type names are trimmed, and a
  // composer naming itself has no parent.
  const Case cases[] = {
      {R"({"subagentInfo":{"parentComposerId":" p1 ","toolCallId":"t1","subagentTypeName":" explore "}})",
       parent("p1", "t1", "explore")},
      {R"({"subagentInfo":{"rootParentConversationId":"root"}})", parent("root", std::nullopt, std::nullopt)},
      {R"({"subagentInfo":{"parentComposerId":7,"rootParentConversationId":"root","toolCallId":3}})",
       parent("root", std::nullopt, std::nullopt)},
      // A blank first choice is chosen, then refused.
      {R"({"subagentInfo":{"parentComposerId":"  ","rootParentConversationId":"root"}})", std::nullopt},
      {R"({"subagentInfo":{"parentComposerId":"self"}})", std::nullopt},
      {R"({"subagentInfo":{}})", std::nullopt},
      {R"({"subagentInfo":"p"})", std::nullopt},
      {R"({"name":"chat"})", std::nullopt},
      {R"([{"subagentInfo":{"parentComposerId":"p"}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cursor_composer_parent("self", JsonValue::parse(c.value)), c.expected) << c.value;
  }
}

// Lists a session folder's main transcript, named after the folder, and the .jsonl files in its
// subagents folder, whose parent is the folder name even when no main transcript exists, as with
// s2. The order is by time, oldest first.
TEST(CursorStore, TranscriptListingAndOrder) {
  TempDir dir;
  const fs::path projects = dir / "projects";
  const fs::path a = projects / "proj-a" / "agent-transcripts";
  const fs::path b = projects / "proj-b" / "agent-transcripts";
  touch(a / "s1" / "s1.jsonl", 300);
  touch(a / "s1" / "subagents" / "sub1.jsonl", 100);
  touch(a / "s1" / "subagents" / "sub2.JSONL", 50);    // extension in capitals: not listed
  touch(a / "s1" / "subagents" / "notes.txt", 50);
  touch(a / "loose.jsonl", 50);                         // not in a session folder
  touch(a / "s2" / "other.jsonl", 50);                  // no main transcript named after the folder
  touch(a / "s2" / "subagents" / "sub3.jsonl", 200);
  // Sorting ties by path would put sub3 first, since proj-a comes before proj-b; by stem, s0
  // precedes it.
  touch(b / "s0" / "s0.jsonl", 200);                    // same time as sub3: ordered by stem
  touch(b / "bad\xff" / "bad\xff.jsonl", 10);           // folder name not UTF-8
  touch(projects / "proj-c" / "agent-transcripts", 10);  // a file, not a folder
  fs::create_directories(projects / "proj-d");

  const auto at = [](std::int64_t s) { return *torvel::base::Timestamp::make(s); };
  const std::vector<CursorTranscriptFile> expected = {
      {"sub1", a / "s1" / "subagents" / "sub1.jsonl", "s1", at(100)},
      {"s0", b / "s0" / "s0.jsonl", std::nullopt, at(200)},
      {"sub3", a / "s2" / "subagents" / "sub3.jsonl", "s2", at(200)},
      {"s1", a / "s1" / "s1.jsonl", std::nullopt, at(300)},
  };
  EXPECT_EQ(list_cursor_agent_transcripts(projects), expected);
  EXPECT_TRUE(list_cursor_agent_transcripts(dir / "missing").empty());
  // A root that is a file gives an empty list, as a missing one does, rather than an error.
  EXPECT_TRUE(list_cursor_agent_transcripts(a / "s1" / "s1.jsonl").empty());
}
