/*
 * Picks the configuration folder for an agent: OpenCode's is worked out here, the others come from
 * the readers' own helpers.
 */
#include "coding_agents/integration/agent_dirs.hpp"

#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents {

std::filesystem::path opencode_config_dir() {
  if (auto dir = agents::agent_env_path("OPENCODE_CONFIG_DIR")) return *dir;
  // The shared base folder gets `opencode` appended, whereas OPENCODE_CONFIG_DIR above is taken as
  // it stands.
  if (auto xdg = agents::agent_env_path("XDG_CONFIG_HOME")) return *xdg / "opencode";
  return home_dir_or_dot() / ".config/opencode";
}

std::filesystem::path agent_config_dir(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude:
      return claude_home_dir();
    case AgentKind::Codex:
      return codex_home_dir();
    case AgentKind::OpenCode:
      return opencode_config_dir();
    case AgentKind::Cursor:
      return cursor_config_dir();
  }
  // An empty path, for values outside the enumerators.
  return {};
}

}  // namespace torvel::coding_agents
