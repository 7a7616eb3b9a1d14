/*
 * Checks how past sessions of coding agents are found under a home folder: which files count, in
 * what order they are listed, and whether a listed session loads. A temporary home is filled with
 * sessions, awkward files are added, and each agent is listed through discover_agent_sessions. A
 * listed session carries either hook-style JSON text or a loader to call later, so one broken
 * session can appear in the list and fail only when it is loaded.
 */
#include "coding_agents/agents/discovery.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/past_sessions.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using namespace torvel::coding_agents::agents;
using torvel::test::put_file;
using Json = nlohmann::json;

namespace {

// Keeps the order of the list, so comparing the result checks the order as well as the contents.
std::vector<std::string> keys(const std::vector<DiscoveredSession>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.key);
  return out;
}

}  // namespace

// The number may have a plus sign or leading zeros, but not a minus sign, and it must fit 32 bits:
// 4294967295 is the largest accepted, while 99999999999 gives no result. The name must end in
// .sqlite, which keeps out the -wal file that SQLite puts beside a database.
TEST(Discovery, PickCodexStateDb) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"state_5.sqlite", 5u},  {"state_12.sqlite", 12u}, {"state_+3.sqlite", 3u},       {"state_007.sqlite", 7u},
      {"state_-3.sqlite", {}}, {"state_.sqlite", {}},    {"state_x.sqlite", {}},        {"state_+.sqlite", {}},
      {"state_99999999999.sqlite", {}}, {"state_4294967295.sqlite", 4294967295u}, {"state_5.sqlite-wal", {}},
  };
  for (const auto& [name, n] : cases) {
    auto picked = pick_codex_state_db(fs::path("/h") / name);
    EXPECT_EQ(picked ? std::optional(picked->first) : std::nullopt, n) << name;
  }
}

TEST(Discovery, FourAgentsInOneHome) {
  torvel::test::TempHome home;
  const fs::path h = home.home();
  // A fixed time, so the dates worked out from it are the same on each run.
  const Timestamp now{1'797'500'000, 0};
  const torvel::test::PastSessions past = torvel::test::fill_past_sessions(h, now);
  // Beside the Codex sessions: files that are not rollouts, a link loop, renamed titles and an
  // older, broken state database.
  const std::string id = past.codex_session_id;
  // The right extension without the rollout prefix; the next file has the prefix but the wrong
  // extension. Neither may be listed.
  put_file(h / ".codex/sessions/notes.jsonl", "", 60);
  put_file(h / ".codex/sessions/rollout-x.json", "", 60);
  fs::create_directory_symlink(h / ".codex/sessions", h / ".codex/sessions/2026/loop");
  // Later lines for the same id win, but a blank name does not replace a real one and a line that
  // is not JSON is skipped. The title after these four lines is therefore "Renamed".
  put_file(h / ".codex/session_index.jsonl",
      Json{{"id", id}, {"thread_name", "first"}}.dump() + "\n" + Json{{"id", id}, {"thread_name", "Renamed"}}.dump() +
          "\n" + Json{{"id", id}, {"thread_name", " "}}.dump() + "\nnot json\n",
      1);
  std::ofstream(h / ".codex/state_4.sqlite") << "not a database";

  auto claude = discover_agent_sessions(AgentKind::Claude);
  ASSERT_EQ(claude.size(), 2u);
  const fs::path main = past.claude_transcript;
  // A subagent's transcript lies in a folder named after the main transcript without its
  // extension.
  EXPECT_EQ(claude[0].key, (main.parent_path() / main.stem() / "subagents/agent-a91f3c2.jsonl").string());
  // The payload names the main session and its transcript; the subagent's own file appears only in
  // agent_transcript_path.
  EXPECT_EQ(Json::parse(std::get<std::string>(claude[0].payload)),
            (Json{{"session_id", main.stem().string()}, {"hook_event_name", "SubagentStop"},
                  {"transcript_path", main.string()},
                  {"agent_transcript_path", claude[0].key}}));
  EXPECT_EQ(Json::parse(std::get<std::string>(claude[1].payload))["hook_event_name"], "Stop");

  testing::internal::CaptureStderr();
  auto codex = discover_agent_sessions(AgentKind::Codex);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // state_5 is used, not the broken state_4
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_NE(codex[0].key.find("archived_sessions/rollout-"), std::string::npos);
  EXPECT_EQ(codex[1].key, past.codex_rollout.string());
  const CapturedSession s = std::get<SessionLoader>(codex[1].payload)();
  EXPECT_EQ(s.title, "Renamed");
  EXPECT_EQ(s.parent->source_id, "parent-1");
  EXPECT_EQ(s.turns.size(), 2u);

  auto opencode = discover_agent_sessions(AgentKind::OpenCode);
  ASSERT_EQ(opencode.size(), 3u);
  for (auto& d : opencode) EXPECT_EQ(std::get<SessionLoader>(d.payload)().turns.size(), 1u);

  auto cursor = discover_agent_sessions(AgentKind::Cursor);
  EXPECT_EQ(keys(cursor), (std::vector<std::string>{"broken", "chat-1", "cli-1"}));
  // The unreadable chat gets the default time instead of being left out; its loader throws below.
  EXPECT_EQ(cursor[0].modified, Timestamp{});
  // 40 days of 86400 seconds before `now`: 1797500000 - 3456000 = 1794044000 seconds, given in
  // milliseconds.
  EXPECT_EQ(cursor[1].modified, *Timestamp::from_unix_millis((now.seconds - 40 * 86400) * 1000));
  EXPECT_EQ(std::get<SessionLoader>(cursor[1].payload)().turns.size(), 1u);
  EXPECT_EQ(std::get<SessionLoader>(cursor[2].payload)().turns.size(), 1u);
  EXPECT_THROW(std::get<SessionLoader>(cursor[0].payload)(), torvel::base::Error);

  // A corrupt state database fails the listing with its error: sessions listed without their
  // links would be imported without them for good.
  fs::remove(h / ".codex/state_5.sqlite");
  // With state_5 gone, state_4 is the one left to pick. ADD_FAILURE covers a listing that returns
  // normally, which would otherwise skip the check in the catch block.
  try {
    discover_agent_sessions(AgentKind::Codex);
    ADD_FAILURE() << "a corrupt Codex state database was listed";
  } catch (const torvel::base::Error& e) {
    EXPECT_EQ(e.format_chain(), "failed to read " + (h / ".codex/state_4.sqlite").string() + ": file is not a database");
  }
}

TEST(Discovery, MissingFoldersGiveEmptyLists) {
  torvel::test::TempHome home;
  for (AgentKind kind : kAllAgents) EXPECT_TRUE(discover_agent_sessions(kind).empty());
  IntegrationState state;
  // An empty entry is enough for an agent to count. Cursor is added first, yet the result follows
  // the order of the list passed in.
  state.agents["cursor"] = {};
  state.agents["codex"] = {};
  EXPECT_EQ(find_agent_in_map({AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode, AgentKind::Cursor}, state),
            (std::vector<AgentKind>{AgentKind::Codex, AgentKind::Cursor}));
}
