#include "coding_agents/integration/agent_dirs.hpp"

#include <cstdlib>
#include <optional>

#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents {
namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::filesystem::path claude_home_dir() {
  if (auto dir = env_dir("CLAUDE_CONFIG_DIR")) return *dir;
  return home_dir_or_dot() / ".claude";
}

std::filesystem::path codex_home_dir() {
  if (auto dir = env_dir("CODEX_HOME")) return *dir;
  return home_dir_or_dot() / ".codex";
}

std::filesystem::path opencode_config_dir() {
  if (auto dir = env_dir("OPENCODE_CONFIG_DIR")) return *dir;
  if (auto xdg = env_dir("XDG_CONFIG_HOME")) return *xdg / "opencode";
  return home_dir_or_dot() / ".config/opencode";
}

std::filesystem::path cursor_config_dir() {
  if (auto dir = env_dir("CURSOR_CONFIG_DIR")) return *dir;
  if (auto xdg = env_dir("XDG_CONFIG_HOME")) return *xdg / "cursor";
  return home_dir_or_dot() / ".cursor";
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
  return {};
}

}  // namespace torvel::coding_agents
