/*
 * Checks how routing state records are located, written, read back and refused, and how the file
 * writer beneath them treats links and folders. A small Record type plays the part of one agent's
 * state: write_record puts the shared connection head and one item into a JSON object, and
 * read_record takes them out in the same order. The tests pass read_record to
 * read_routing_state_file, which adds the version check and puts the path into its errors. Files
 * live under a temporary home made by each test.
 */
#include "coding_agents/routing/state_file.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using torvel::test::ScopedEnv;
using torvel::test::TempHome;
using torvel::test::error_text;

namespace {

// A record as an agent's reader would have it: the head, then one key of its own.
struct Record : ConnectionState {
  // Comes after the inherited head in the JSON, as an object with "present" and "snapshot".
  SavedItem item;
};

// One ObjectReader serves both parts: read_connection_state takes the head's fields from it, then
// the item is taken here. The cast assigns the base part alone, since the head reader knows
// nothing of Record.
Record read_record(torvel::base::JsonView v) {
  torvel::base::ObjectReader r(v, "struct Record");
  Record rec;
  static_cast<ConnectionState&>(rec) = read_connection_state(r);
  rec.item = r.req<SavedItem>("item");
  r.finish();
  return rec;
}

// write_connection_state adds its keys to an object that is already open, so it has to be called
// between begin_object and end_object. The order of the calls here is the order of the keys in the
// file.
std::string write_record(const Record& rec) {
  std::string out;
  torvel::base::JsonWriter w(out, torvel::base::JsonWriter::Style::kPretty);
  w.begin_object();
  write_connection_state(w, rec);
  w.key("item");
  write_saved_item(w, rec.item);
  w.end_object();
  return out;
}

}  // namespace

TEST(RoutingStateFile, PathsOfBothLocations) {
  TempHome home;
  // The variable moves the Desktop location alone; the Cli paths below still hang off the home
  // folder.
  ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", "/s");
  EXPECT_EQ(routing_state_path(AgentKind::Codex, RoutingLocation::Desktop), fs::path("/s/routing/codex.json"));
  EXPECT_EQ(routing_state_path(AgentKind::Claude, RoutingLocation::Cli), home.home() / ".torvel/integrations/claude.json");
  // The Cli names don't follow one pattern: codex and opencode carry a "-router" suffix, claude
  // does not.
  EXPECT_EQ(routing_state_path(AgentKind::Codex, RoutingLocation::Cli),
            home.home() / ".torvel/integrations/codex-router.json");
  EXPECT_EQ(routing_state_path(AgentKind::OpenCode, RoutingLocation::Cli),
            home.home() / ".torvel/integrations/opencode-router.json");
}

TEST(RoutingStateFile, WritesKeysInRecordOrderAndReadsThemBack) {
  TempHome home;
  // The test creates neither "state" nor "routing", so the write has to make both folders.
  const fs::path path = home.home() / "state/routing/codex.json";
  Record rec;
  rec.cluster = "c";
  rec.cluster_url = "https://c";
  rec.agent_id = "a1";
  rec.agent_name = "Codex";
  rec.item = {true, "saved = 1\n"};
  write_json_refusing_symlink(path, write_record(rec));
  // Compared byte for byte, which fixes the key order, the two-space indent and the final newline.
  // The test never assigns a version, yet 1 is written first.
  EXPECT_EQ(torvel::base::read_file(path),
            "{\n  \"version\": 1,\n  \"cluster\": \"c\",\n  \"cluster_url\": \"https://c\",\n  \"agent_id\": \"a1\",\n"
            "  \"agent_name\": \"Codex\",\n  \"item\": {\n    \"present\": true,\n    \"snapshot\": \"saved = 1\\n\"\n  }\n}\n");
  // The file is readable and writable by its owner alone (0600), and its folder is open to the
  // owner alone (0700).
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
  auto back = read_routing_state_file<Record>(path, read_record);
  ASSERT_TRUE(back);
  // Record declares no comparison of its own, so the head and the item are compared separately.
  EXPECT_EQ(static_cast<ConnectionState&>(*back), static_cast<ConnectionState&>(rec));
  EXPECT_EQ(back->item, rec.item);
  // A missing file is an empty optional, not an error.
  EXPECT_FALSE(read_routing_state_file<Record>(home.home() / "none.json", read_record));
}

TEST(RoutingStateFile, ReadingRefusesOtherVersionsAndBrokenRecords) {
  TempHome home;
  const fs::path path = home.home() / "r.json";
  // Leaves out the version and the opening brace so that each case can put its own version in
  // front. The rest is a complete record, so the version is the sole cause of a refusal.
  const std::string head = R"("cluster":"c","cluster_url":"u","agent_id":"a","agent_name":"n","item":{"present":false,"snapshot":""})";
  torvel::base::write_file(path, R"({"version":2,)" + head + "}");
  EXPECT_EQ(error_text([&] { read_routing_state_file<Record>(path, read_record); }),
            "unsupported routing state version 2 in " + path.string());
  EXPECT_EQ(read_binding(path)->version, 2u);  // the token mode reads it anyway

  // Both agent_name and item are absent. The message names agent_name because read_record goes
  // through the head before it asks for the item.
  torvel::base::write_file(path, R"({"version":1,"cluster":"c","cluster_url":"u","agent_id":"a","other":{"x":1}})");
  EXPECT_EQ(error_text([&] { read_routing_state_file<Record>(path, read_record); }),
            "failed to parse " + path.string() + ": missing field `agent_name`");
  torvel::base::write_file(path, R"({"version":1,"version":1,)" + head + "}");
  EXPECT_TRUE(error_text([&] { read_routing_state_file<Record>(path, read_record); })
                  .starts_with("failed to parse " + path.string() + ": duplicate field `version`"));
}

TEST(RoutingStateFile, WriterRefusesLinksAndCreatesFolders) {
  TempHome home;
  const fs::path h = home.home();
  write_routing_file(h / "a/b/c.toml", "x");
  EXPECT_EQ(torvel::base::read_file(h / "a/b/c.toml"), "x");

  torvel::base::write_file(h / "target", "keep");
  fs::create_symlink(h / "target", h / "link");
  // The link must be refused before anything is written through it: afterwards the target still
  // holds "keep" and the link is still a link.
  EXPECT_EQ(error_text([&] { write_routing_file(h / "link", "new"); }),
            "refusing to replace symlinked file " + (h / "link").string());
  EXPECT_EQ(torvel::base::read_file(h / "target"), "keep");
  EXPECT_TRUE(fs::is_symlink(h / "link"));

  fs::create_directories(h / "dir");
  torvel::base::write_file(h / "file", "");
  // A regular file stands where the parent folder should be, so the folder can't be made. The
  // first 17 characters are exactly "failed to create "; the path and the system's reason after
  // them are not compared.
  EXPECT_EQ(error_text([&] { write_routing_file(h / "file/x.json", "x"); }).substr(0, 17), "failed to create ");

  // A name that is not UTF-8 still gets a temp file, and the write lands.
  write_routing_file(h / "dir/\xff.json", "y");
  EXPECT_EQ(torvel::base::read_file(h / "dir/\xff.json"), "y");

  // Removing a file that isn't there must pass quietly; an exception would fail the test.
  remove_routing_file(h / "dir/missing.json");
  remove_routing_file(h / "dir/\xff.json");
  EXPECT_FALSE(fs::exists(h / "dir/\xff.json"));
}
