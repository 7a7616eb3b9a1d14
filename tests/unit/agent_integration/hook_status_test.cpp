/*
 * Checks how an agent's hook status is worked out from what lies on disk: the hook entries, the
 * version marker inside the hook files, and the version recorded in the integration state. Each
 * run uses a temporary home and its own state directory. A helper installs current hooks while
 * recording any version the caller likes, and small text edits then push single agents out of the
 * active state. The long test is one sequence in which later blocks rely on the files left by
 * earlier ones, so its steps can't be moved freely.
 */
#include "coding_agents/integration/hook_status.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/codex_trust.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using torvel::base::Json;
using torvel::test::ScopedEnv;
using torvel::test::TempHome;

namespace {

// The files are written at the current version whatever recorded_version says, which lets a test
// make the record lag behind the script. The state is loaded, changed and written back rather than
// built anew, so records of agents installed earlier survive.
void install(AgentKind kind, std::uint32_t recorded_version) {
  const auto script = write_session_report_script(agent_config_dir(kind), agent_id(kind), current_hook_version(kind));
  install_agent_hook_entries(kind, script);
  IntegrationState state = load_integration_state();
  insert_agent_state(state.agents, std::string(agent_id(kind)), AgentState{"n", true, recorded_version, std::nullopt});
  write_integration_state(state);
}

// Runs the whole detection again, so it sees edits made just before. The enum's value is the row
// index, so the rows must keep the order of AgentKind.
std::string status_of(AgentKind kind) { return detect_coding_agents()[static_cast<int>(kind)].status; }

// Changes the first match only. A missing text fails the test, but ASSERT_NE returns from this
// helper alone and the caller runs on with the file unchanged.
void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = torvel::base::read_file(file);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  torvel::base::write_file(file, text);
}

// Members are built in the order declared, and state takes its value from home, so home has to
// stay first.
struct Env {
  TempHome home;
  ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string()};
  ScopedEnv path{"PATH", std::nullopt};
};

}  // namespace

TEST(HookVersion, ReadsTheNumberAfterTheFirstMarker) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // 4294967295 is the largest 32-bit value; one more gives nothing instead of wrapping to 0. Only
  // the first marker counts: "3a" is refused and the good 4 on the next line is not tried.
  const Case cases[] = {
      {"#!\n# torvel-hook-version: 4\n", 4u},
      {"x torvel-hook-version:  +12 \r\n", 12u},
      {"torvel-hook-version: 4294967295", 4294967295u},
      {"torvel-hook-version: 4294967296", std::nullopt},
      {"torvel-hook-version: 3a\ntorvel-hook-version: 4", std::nullopt},
      {"torvel-hook-version: +", std::nullopt},
      {"torvel-hook-version: -1", std::nullopt},
      {"no marker", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hook_version(c.text), c.want) << c.text;
}

TEST(HookStatus, TellsTheFourStates) {
  Env env;
  for (AgentKind kind : kAllAgents) fs::create_directories(agent_config_dir(kind));
  // The config directories exist but are empty, which is enough for an agent to be detected and
  // not enough for it to be installed.
  auto rows = detect_coding_agents();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.status, "not installed") << r.name;
    EXPECT_TRUE(r.detected) << r.name;
  }
  for (AgentKind kind : kAllAgents) install(kind, current_hook_version(kind));
  rows = detect_coding_agents();
  EXPECT_EQ(rows[0].status, "active (v4)");
  EXPECT_EQ(rows[1].status, "active (v2)");
  EXPECT_EQ(rows[2].status, "active (v7)");
  EXPECT_EQ(rows[3].status, "active (v2)");
  EXPECT_TRUE(rows[0].active);
  EXPECT_EQ(rows[3].name, "Cursor CLI");

  // Claude: an older script is stale; a current one recorded as older needs a reinstall.
  const fs::path claude_script = session_report_script_path(claude_home_dir());
  // The recorded version is still 4 here, so the stale status comes from the marker in the file.
  replace_in(claude_script, "torvel-hook-version: 4", "torvel-hook-version: 3");
  EXPECT_EQ(status_of(AgentKind::Claude), "stale (v3; current v4)");
  // Installing again puts v4 back into the script, undoing the edit above, so only the recorded 3
  // is out of step.
  install(AgentKind::Claude, 3);
  EXPECT_EQ(status_of(AgentKind::Claude), "needs reinstall");
  EXPECT_FALSE(detect_coding_agents()[0].active);

  // OpenCode: the plugin's older version wins over the script's.
  replace_in(opencode_plugin_path(), "torvel-hook-version: 7", "torvel-hook-version: 6");
  EXPECT_EQ(status_of(AgentKind::OpenCode), "stale (v6; current v7)");

  // Cursor: an entry whose timeout the user changed is not ours any more.
  replace_in(cursor_config_dir() / "hooks.json", "\"timeout\": 10", "\"timeout\": 11");
  EXPECT_EQ(status_of(AgentKind::Cursor), "not installed");

  // Codex: active only while every entry is trusted, and with exactly one entry per event.
  const fs::path config = codex_config_path();
  // Keeping the text lets the test drop the trust by emptying the file and bring it back without a
  // new install.
  const std::string trusted = torvel::base::read_file(config);
  torvel::base::write_file(config, "");
  EXPECT_EQ(status_of(AgentKind::Codex), "not installed");
  torvel::base::write_file(config, trusted);
  EXPECT_EQ(status_of(AgentKind::Codex), "active (v2)");
  const fs::path hooks = codex_home_dir() / "hooks.json";
  Json doc = torvel::base::parse_json(torvel::base::read_file(hooks));
  // The copy equals the entry already there, so it is the count of two for Stop that matters, not
  // unknown content.
  doc["hooks"]["Stop"].push_back(doc["hooks"]["Stop"][0]);
  torvel::base::write_file(hooks, torvel::base::to_pretty_json(doc));
  EXPECT_EQ(status_of(AgentKind::Codex), "not installed");

  // Hook files deleted while config.json still lists the agent.
  fs::remove_all(claude_home_dir());
  EXPECT_EQ(status_of(AgentKind::Claude), "not installed");
  EXPECT_FALSE(detect_coding_agents()[0].detected);
}
