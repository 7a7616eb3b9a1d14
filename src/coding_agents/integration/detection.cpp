#include "coding_agents/integration/detection.hpp"

#include <system_error>

#include "coding_agents/capture/state_dir.hpp"
#include "platform/executable_search.hpp"

namespace torvel::coding_agents {

std::string_view agent_executable_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude:
      return "claude";
    case AgentKind::Codex:
      return "codex";
    case AgentKind::OpenCode:
      return "opencode";
    case AgentKind::Cursor:
      return "cursor-agent";
  }
  return {};
}

std::vector<std::filesystem::path> extra_agent_bin_dirs() {
  const auto home = home_dir_or_dot();
  return {home / ".local/bin", home / ".bun/bin", home / ".opencode/bin", home / ".npm-global/bin",
          "/opt/homebrew/bin", "/usr/local/bin"};
}

std::optional<std::filesystem::path> find_agent_executable(std::string_view name) {
  if (auto found = platform::find_on_path(name)) return found;
  return platform::find_in_dirs(extra_agent_bin_dirs(), name, platform::CandidateRule::kRegularFile);
}

AgentDetection agent_detected(AgentKind kind) {
  AgentDetection d;
  d.executable_found = find_agent_executable(agent_executable_name(kind)).has_value();
  std::error_code ec;
  d.config_dir_exists = std::filesystem::is_directory(agent_config_dir(kind), ec);
  return d;
}

std::string home_relative_path(const std::filesystem::path& path) {
  const auto home = home_dir_or_dot();
  auto p = path.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++p) {
    if (h->empty() && std::next(h) == home.end()) break;  // a trailing separator of the home path
    if (p == path.end() || *p != *h) return path.string();
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return "~/" + rest.string();
}

}  // namespace torvel::coding_agents
