// config.json and the per-session watermarks.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "support/coding_agent_events.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/capture/watermark.hpp"
#include "support/temp_dir.hpp"

namespace torvel::coding_agents {
namespace {

namespace fs = std::filesystem;

// Points the state directory at a fresh temporary one for each test. `state` reads `dir` in its
// initializer, so it must stay declared after it.
class StateDirTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  test::ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", dir.path().string()};
};

// An id that is already fit for a file name is returned unchanged. Otherwise each unfit character
// becomes a dash, and a further dash and 12 hex digits of the id's SHA-256 follow. The accented
// letter takes two bytes in UTF-8 but yields a single dash.
TEST(SafeFileStem, Rules) {
  EXPECT_EQ(safe_file_stem("abc123"), "abc123");
  EXPECT_EQ(safe_file_stem("93f6a38b-45c0-5db8-a502-811e3a69e11f"), "93f6a38b-45c0-5db8-a502-811e3a69e11f");
  EXPECT_EQ(safe_file_stem("a.b"), "a-b-" + base::sha256_hex("a.b").substr(0, 12));
  EXPECT_EQ(safe_file_stem("é"), "--" + base::sha256_hex("é").substr(0, 12));
  EXPECT_EQ(safe_file_stem(""), "-" + base::sha256_hex("").substr(0, 12));
  EXPECT_NE(safe_file_stem("a.b"), safe_file_stem("a_b"));
  // Long stems are capped at 200 bytes and stay apart by the digest of the whole id.
  const std::string keep(200, 'k');
  EXPECT_EQ(safe_file_stem(keep), keep);
  const std::string longer(201, 'k');
  // A cut stem is 187 + 1 + 12 = 200 bytes: the start of the id, a dash and the digest.
  EXPECT_EQ(safe_file_stem(longer), std::string(187, 'k') + "-" + base::sha256_hex(longer).substr(0, 12));
  const std::string other = std::string(200, 'k') + "x";
  // Both ids share their first 200 characters, so only the digest keeps their files apart.
  EXPECT_NE(safe_file_stem(longer), safe_file_stem(other));
  EXPECT_EQ(safe_file_stem(other).size(), 200u);
}

TEST_F(StateDirTest, IntegrationStateRoundTrip) {
  // No file has been written yet, which reads as a state without agents and not as an error.
  EXPECT_TRUE(load_integration_state().agents.empty());
  write_integration_state({});
  // Pins the exact bytes: two-space indentation and no line feed at the end.
  EXPECT_EQ(base::read_file(dir / "config.json"), "{\n  \"agents\": {}\n}");

  test::install_agent(AgentKind::Codex, false, true);
  test::install_agent(AgentKind::Cursor, true, false);
  const std::string text = base::read_file(dir / "config.json");
  EXPECT_NE(text.find("  \"agents\": {\n    \""), std::string::npos) << text;
  // Looks for the entry as a fragment, so the test does not depend on where the other agent's
  // entry stands in the file.
  EXPECT_NE(text.find("\"codex\": {\n      \"agent_name\": \"Codex on test\",\n      \"capture_content\": false,\n"
                      "      \"hook_version\": 3,\n      \"binding\": {\n        \"cluster_name\": \"local\",\n"
                      "        \"cluster_url\": \"http://srv/\",\n"
                      "        \"principal_id\": \"00000000-0000-0000-0000-000000000001\"\n      }\n    }"),
            std::string::npos)
      << text;
  const IntegrationState state = load_integration_state();
  EXPECT_EQ(state.agents.size(), 2u);
  EXPECT_FALSE(state.agents.at("cursor").binding.has_value());
  // Closes the round trip: reading the text directly gives the same state as loading the file.
  EXPECT_EQ(read_integration_state(text), state);
}

// The shared entry carries an extra member and a null binding, and both are accepted. Repetition
// is treated differently by level: a repeated agent id keeps the later entry, while a repeated
// `agents` field is an error.
TEST(IntegrationStateJson, ReaderRules) {
  const std::string entry = R"({"agent_name":"x","capture_content":true,"hook_version":1,"binding":null,"y":0})";
  EXPECT_TRUE(read_integration_state(R"( {"other":1} )").agents.empty());
  // A repeated agent id keeps its later member.
  const auto dup = read_integration_state(
      R"({"agents":{"claude":)" + entry + R"(,"claude":{"agent_name":"later","capture_content":false,"hook_version":2}}})");
  EXPECT_EQ(dup.agents.at("claude").agent_name, "later");
  // An array is accepted in place of the outer object, its first element standing for `agents`.
  EXPECT_EQ(read_integration_state("[{\"codex\":" + entry + "}]").agents.at("codex").agent_name, "x");

  const std::pair<std::string, std::string> bad[] = {
      {R"({"agents":{},"agents":{}})", "duplicate field `agents`"},
      {R"({"agents":{"claude":{"agent_name":"x","hook_version":1}}})", "missing field `capture_content`"},
      {R"({"agents":{"claude":{"agent_name":"x","capture_content":true,"hook_version":1,)"
       R"("binding":{"cluster_name":"a","cluster_url":"b","principal_id":"not-a-uuid"}}}})",
       ""},
      {R"({"agents":{"claude":[]}})", "struct AgentState"},
      {R"("agents")", "struct IntegrationState"},
      {R"({"agents":{}} {})", ""},
  };
  // The expected text is sought in the whole error chain, since the detail may sit in a cause
  // below the outermost message.
  for (const auto& [text, message] : bad) {
    try {
      read_integration_state(text);
      ADD_FAILURE() << text;
    } catch (const base::Error& e) {
      EXPECT_NE(e.format_chain().find(message), std::string::npos) << e.format_chain();
    }
  }
}

TEST_F(StateDirTest, LoadIntegrationStateNamesTheFile) {
  // Cut-off JSON is a parse failure: the outer message names the file, and at least one more link
  // in the chain tells the cause.
  base::write_file(dir / "config.json", "{");
  try {
    load_integration_state();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to parse " + (dir / "config.json").string());
    EXPECT_GE(e.chain().size(), 2u);
  }
  // Bytes that are not UTF-8 are reported as a failure to read, before any parsing is blamed.
  base::write_file(dir / "config.json", "{\"agents\": {\"\xff\": {}}}");
  try {
    load_integration_state();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to read " + (dir / "config.json").string());
  }
  // The file has to go first, because a directory cannot be created over it. A path that exists
  // but cannot be read is an error, unlike a missing file.
  fs::remove(dir / "config.json");
  fs::create_directory(dir / "config.json");
  try {
    load_integration_state();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to read " + (dir / "config.json").string());
  }
}

// A missing file, text that is not JSON and a repeated field all read as the default watermark
// instead of throwing.
TEST(WatermarkTest, FormatRecordAndDefaults) {
  test::TempDir dir;
  const fs::path path = dir / "w.json";
  EXPECT_EQ(read_watermark(path), Watermark{});
  base::write_file(path, "not json");
  EXPECT_EQ(read_watermark(path), Watermark{});
  base::write_file(path, R"({"exported_turns":1,"exported_turns":2})");
  EXPECT_EQ(read_watermark(path), Watermark{});

  // Recording rewrites the file in a fixed form: the unknown member is dropped,
  // `uploaded_messages` appears with its default 0, and the new id goes at the end.
  base::write_file(path, R"({"exported_turns":5,"captured_turn_ids":["t1"],"unknown":true})");
  record_captured_turn(path, "t2");
  EXPECT_EQ(base::read_file(path), R"({"exported_turns":5,"uploaded_messages":0,"captured_turn_ids":["t1","t2"]})");
  // An id that is already listed is not added again, and the order stays.
  record_captured_turn(path, "t1");
  EXPECT_EQ(read_watermark(path).captured_turn_ids, (std::vector<std::string>{"t1", "t2"}));

  // When the list of exported ids is present, the count follows its length: the stored 9 gives way
  // to 1 for the single id "a".
  base::write_file(path, R"({"exported_turns":9,"exported_turn_ids":["a"]})");
  record_captured_turn(path, "t");
  EXPECT_EQ(read_watermark(path).exported_turns, 1u);
}

// Only turns that were both exported and uploaded count as captured: {a, b} and {b, c} share just
// b.
TEST(WatermarkTest, UpgradeLists) {
  Watermark w;
  w.exported_turn_ids = std::vector<std::string>{"a", "b"};
  w.uploaded_turn_ids = std::vector<std::string>{"b", "c"};
  UpgradeResult r = upgrade_watermark(w);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.legacy_progress);
  EXPECT_EQ(w.captured_turn_ids, std::vector<std::string>{"b"});

  // Bare counts name no turns, so nothing can be carried over as captured. The three lists become
  // present but empty, the count of 3 stays, and `legacy_progress` tells the caller that earlier
  // progress exists.
  Watermark counts;
  counts.exported_turns = 3;
  r = upgrade_watermark(counts);
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.legacy_progress);
  EXPECT_EQ(serialize_watermark(counts),
            R"({"exported_turns":3,"uploaded_messages":0,"exported_turn_ids":[],"uploaded_turn_ids":[],"captured_turn_ids":[]})");
  // A second upgrade finds the lists in place and changes nothing, so repeating it is harmless.
  r = upgrade_watermark(counts);
  EXPECT_FALSE(r.changed);
}

TEST(WatermarkTest, LegacyMoveNeverReplacesPerAgentFile) {
  test::TempDir dir;
  const WatermarkPaths p = watermark_paths(dir.path(), "claude", "s.1");
  EXPECT_EQ(p.legacy.parent_path(), dir / "watermarks");
  // The lock is a sibling of the watermark with the same stem, so each watermark has its own.
  EXPECT_EQ(p.lock, p.watermark.parent_path() / (p.watermark.stem().string() + ".lock"));
  // With no legacy file there is nothing to move, which is reported as false and not as an error.
  EXPECT_FALSE(move_legacy_watermark(p));

  base::make_directories(p.legacy.parent_path());
  base::write_file(p.legacy, R"({"exported_turns":7,"uploaded_messages":1,"uploaded_turn_ids":["x","y"]})");
  EXPECT_TRUE(move_legacy_watermark(p));
  // The move rewrites the content: `uploaded_messages` becomes 2, the length of the id list, in
  // place of the stored 1, and the list itself is left out.
  EXPECT_EQ(base::read_file(p.watermark), R"({"exported_turns":7,"uploaded_messages":2})");
  // A legacy file that turns up later is refused although its numbers are higher; the per-agent
  // file keeps its 7.
  base::write_file(p.legacy, R"({"exported_turns":99,"uploaded_messages":99})");
  EXPECT_FALSE(move_legacy_watermark(p));
  EXPECT_EQ(read_watermark(p.watermark).exported_turns, 7u);
}

TEST(WatermarkTest, LockTimesOutAfterRetries) {
  test::TempDir dir;
  const fs::path lock_path = dir / "w" / "s.lock";
  // The clock and the sleep are passed in, so the waiting below is simulated and can be counted
  // exactly.
  base::FakeTime time;
  // Held until the test ends, so the later attempts on the same path find the lock taken. The
  // directory w does not exist beforehand; taking the lock creates it.
  const auto held = lock_watermark(lock_path, time.steady_now(), time.steady(), time.sleeper());
  ASSERT_TRUE(held.locked());

  // Deadline already passed: a single attempt, no sleep.
  try {
    lock_watermark(lock_path, time.steady_now(), time.steady(), time.sleeper());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "timed out locking " + lock_path.string());
  }
  EXPECT_TRUE(time.sleeps().empty());

  // One second away: 25 ms steps until the deadline.
  EXPECT_THROW(lock_watermark(lock_path, time.steady_now() + std::chrono::seconds(1), time.steady(), time.sleeper()),
               base::Error);
  // 1000 ms in steps of 25 ms makes 40 sleeps, so the wait ends at the deadline and not a step
  // beyond it.
  EXPECT_EQ(time.sleeps().size(), 40u);
  for (auto s : time.sleeps()) EXPECT_EQ(s, std::chrono::milliseconds(25));

  // A file where the lock's directory must be.
  base::write_file(dir / "f", "");
  try {
    // The failure must name the directory that could not be created, not the lock file, and must
    // not be mistaken for a timeout.
    lock_watermark(dir / "f" / "s.lock", time.steady_now(), time.steady(), time.sleeper());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to create " + (dir / "f").string());
  }
}

}  // namespace
}  // namespace torvel::coding_agents
