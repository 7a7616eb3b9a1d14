// A session forked with `opencode run --continue --fork` holds copies of its parent's messages
// (new ids, their old times and tokens); the fixtures are what the real CLI wrote for a session of
// two turns and its fork with one more (tests/fixtures/opencode/make_fork_fixture.py).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"
#include "coding_agents/agents/opencode/opencode_store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents::opencode;
using Json = nlohmann::json;

namespace {

const fs::path kFixtures = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/opencode";
constexpr const char* kParent = "ses_d79254d7fffe8sBeoyKop8bLsu";
constexpr const char* kFork = "ses_d7924dcedffenDslCvJJ3dWR65";

std::string report_of(const std::string& session) {
  return torvel::base::read_file(kFixtures / ("report-" + session + ".json"));
}

// Each turn: its prompt and its one call's input and output tokens.
struct OwnTurn {
  std::string prompt;
  std::uint64_t input;
  std::uint64_t output;
  bool operator==(const OwnTurn&) const = default;
};
std::vector<OwnTurn> own_turns(const CapturedSession& s) {
  std::vector<OwnTurn> out;
  for (const auto& t : s.turns) {
    EXPECT_EQ(t.llm_calls.size(), 1u) << t.prompt;
    if (!t.llm_calls.empty()) out.push_back({t.prompt, t.llm_calls[0].input_tokens, t.llm_calls[0].output_tokens});
  }
  return out;
}

const std::vector<OwnTurn> kParentTurns = {{"first prompt", 111, 11}, {"second prompt", 222, 22}};
const std::vector<OwnTurn> kForkTurns = {{"third prompt", 333, 33}};

// The general reader of the report, which the fast one must agree with.
CapturedSession general_reading(const std::string& text) {
  return opencode_session_from_payload(read_opencode_payload(text));
}

}  // namespace

TEST(OpenCodeFork, ReportsGiveEachTurnToTheSessionItWasMadeIn) {
  const std::string parent = report_of(kParent), fork = report_of(kFork);
  EXPECT_EQ(own_turns(parse_opencode_session(parent)), kParentTurns);
  EXPECT_EQ(own_turns(parse_opencode_session(fork)), kForkTurns);
  EXPECT_EQ(parse_opencode_session(parent), general_reading(parent));
  EXPECT_EQ(parse_opencode_session(fork), general_reading(fork));

  // A report without the session's creation time (a plugin written before it sent one) keeps
  // every message, as before.
  Json old = Json::parse(fork);
  old.erase("session_created");
  EXPECT_EQ(parse_opencode_session(old.dump()).turns.size(), 3u);
}

TEST(OpenCodeFork, TheStoreGivesTheForkOnlyItsOwnTurn) {
  torvel::test::TempDir dir;
  fs::copy_file(kFixtures / "fork.db", dir / "opencode.db");
  auto listing = list_opencode_sessions(dir / "opencode.db");
  ASSERT_EQ(listing.sessions.size(), 2u);
  ASSERT_EQ(listing.sessions[0].id, kParent);
  ASSERT_EQ(listing.sessions[1].id, kFork);
  EXPECT_EQ(own_turns(load_opencode_session(listing.sessions[0], *listing.db)), kParentTurns);
  EXPECT_EQ(own_turns(load_opencode_session(listing.sessions[1], *listing.db)), kForkTurns);

  // The rebuilt report carries the session's creation time, and reads the same.
  const HookPayload rebuilt = build_opencode_report(listing.sessions[1], *listing.db);
  EXPECT_EQ(rebuilt.session_created, Json::parse(report_of(kFork))["session_created"].get<std::int64_t>());
  CapturedSession loaded = load_opencode_session(listing.sessions[1], *listing.db);
  loaded.title.reset();
  EXPECT_EQ(parse_opencode_session(opencode_report_text(rebuilt)), loaded);
}

// Only a message created before its session is a copy.
TEST(OpenCodeFork, ACopyIsAMessageOlderThanItsSession) {
  const Json answer = {{"info", {{"id", "a"}, {"role", "assistant"}, {"parentID", "u"}, {"time", {{"created", 5000}}}}},
                       {"parts", {{{"type", "text"}, {"text", "done"}}}}};
  struct Case {
    Json session_created;  // null: not in the report
    Json user_created;     // null: the user message is undated
    std::size_t turns;
  };
  const std::vector<Case> cases = {
      {999, 1000, 1},      // made after its session
      {1000, 1000, 1},     // in the same millisecond
      {1001, 1000, 0},     // a copy: the answer finds no turn
      {1001, nullptr, 1},  // undated: no copy
      {nullptr, 1000, 1},  // no creation time of the session: nothing is a copy
  };
  for (const auto& c : cases) {
    Json user = {{"info", {{"id", "u"}, {"role", "user"}}}, {"parts", {{{"type", "text"}, {"text", "go"}}}}};
    if (!c.user_created.is_null()) user["info"]["time"] = {{"created", c.user_created}};
    Json report = {{"session_id", "s"}, {"messages", {user, answer}}};
    if (!c.session_created.is_null()) report["session_created"] = c.session_created;
    const std::string text = report.dump();
    EXPECT_EQ(parse_opencode_session(text).turns.size(), c.turns) << text;
    EXPECT_EQ(parse_opencode_session(text), general_reading(text)) << text;
  }
  EXPECT_EQ(torvel::test::error_text([] { parse_opencode_session(R"({"session_id":"s","messages":[],"session_created":1.5})"); }),
            "OpenCode hook payload is not expected JSON; got: {\"session_id\":\"s\",\"messages\":[],\"session_created\":1.5}: "
            "invalid type: floating point, expected i64");
}
