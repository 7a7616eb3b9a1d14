/*
 * Checks where agents' configuration folders are looked up, how their executables are found and
 * how paths are shortened for display. Each test starts with a temporary home, then overrides
 * single variables in nested scopes. Those scopes unwind in reverse order, so the variables they
 * change get their earlier values back.
 */
#include "coding_agents/integration/detection.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel::coding_agents;
using torvel::test::ScopedEnv;
using torvel::test::TempDir;
using torvel::test::make_script;
using torvel::test::TempHome;

TEST(AgentDirs, FollowTheAgentsOwnVariables) {
  TempHome home;
  const fs::path h = home.home();
  // TempHome sets this variable, and the default expected for Cursor in the table, .cursor under
  // the home folder, holds only while it is unset.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  struct Case {
    const char* var;
    std::optional<std::string> value;
    AgentKind kind;
    fs::path want;
  };
  // The rows cover unset, empty and set values. An empty CLAUDE_CONFIG_DIR counts as unset, and a
  // relative value such as "rel" is returned as it stands.
  const Case cases[] = {
      {"CLAUDE_CONFIG_DIR", std::nullopt, AgentKind::Claude, h / ".claude"},
      {"CLAUDE_CONFIG_DIR", "", AgentKind::Claude, h / ".claude"},
      {"CLAUDE_CONFIG_DIR", "/c", AgentKind::Claude, "/c"},
      {"CODEX_HOME", std::nullopt, AgentKind::Codex, h / ".codex"},
      {"CODEX_HOME", "/x", AgentKind::Codex, "/x"},
      {"OPENCODE_CONFIG_DIR", std::nullopt, AgentKind::OpenCode, h / ".config/opencode"},
      {"OPENCODE_CONFIG_DIR", "rel", AgentKind::OpenCode, "rel"},
      {"CURSOR_CONFIG_DIR", std::nullopt, AgentKind::Cursor, h / ".cursor"},
  };
  for (const auto& c : cases) {
    // Restored at the end of each pass, so one row's value does not reach the next.
    ScopedEnv env(c.var, c.value);
    EXPECT_EQ(agent_config_dir(c.kind), c.want) << c.var;
  }
  // An empty OPENCODE_CONFIG_DIR is ignored and XDG_CONFIG_HOME decides.
  ScopedEnv empty("OPENCODE_CONFIG_DIR", "");
  ScopedEnv xdg_set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(opencode_config_dir(), fs::path("/xdg/opencode"));
  EXPECT_EQ(cursor_config_dir(), fs::path("/xdg/cursor"));
}

TEST(AgentDetection, SearchesPathThenTheExtraFoldersAndJoinsBothFlags) {
  TempHome home;
  const fs::path h = home.home();
  TempDir bin;
  ScopedEnv path("PATH", std::nullopt);
  ScopedEnv codex_home("CODEX_HOME", std::nullopt);

  // Without PATH only the extra folders count, and there only the bare name.
  make_script(h / ".local/bin/claude", fs::perms::owner_read | fs::perms::owner_write);
  make_script(h / ".bun/bin/codex.exe", fs::perms::owner_all);
  // Found although the script has no execute permission: in the extra folders, being there is
  // enough.
  EXPECT_EQ(find_agent_executable("claude"), h / ".local/bin/claude");
  // The file is executable, but its name is codex.exe and not codex.
  EXPECT_EQ(find_agent_executable("codex"), std::nullopt);

  // On PATH the file must be executable; a relative entry is never searched.
  make_script(bin / "opencode", fs::perms::owner_read);
  make_script(bin / "cursor-agent", fs::perms::owner_all);
  {
    ScopedEnv p("PATH", "relative:" + bin.path().string());
    // The file lies in a searched folder but is only readable, so it does not count.
    EXPECT_EQ(find_agent_executable("opencode"), std::nullopt);
    EXPECT_EQ(find_agent_executable("cursor-agent"), bin / "cursor-agent");
    EXPECT_TRUE(agent_detected(AgentKind::Cursor).executable_found);
  }

  // Configuration directory alone detects; a file in its place does not.
  fs::create_directories(h / ".codex");
  std::ofstream(h / ".cursor") << "x";
  // The executable is still not found, so the folder alone makes detected() true.
  const auto codex = agent_detected(AgentKind::Codex);
  EXPECT_FALSE(codex.executable_found);
  EXPECT_TRUE(codex.config_dir_exists);
  EXPECT_TRUE(codex.detected());
  // PATH is unset again after the block above, so the cursor-agent script no longer counts.
  EXPECT_FALSE(agent_detected(AgentKind::Cursor).detected());
}

TEST(HomeRelativePath, ShortensOnlyPathsInsideHome) {
  TempHome home;
  const fs::path h = home.home();
  // The home folder itself keeps a trailing slash after the tilde.
  EXPECT_EQ(home_relative_path(h), "~/");
  EXPECT_EQ(home_relative_path(h / ".codex"), "~/.codex");
  EXPECT_EQ(home_relative_path(h / ".config/opencode"), "~/.config/opencode");
  EXPECT_EQ(home_relative_path("/elsewhere/.codex"), "/elsewhere/.codex");
  // This path begins with the same characters as the home folder but is a sibling of it, so a
  // plain prefix comparison would shorten it wrongly.
  EXPECT_EQ(home_relative_path(h.string() + "x/.codex"), h.string() + "x/.codex");
}
