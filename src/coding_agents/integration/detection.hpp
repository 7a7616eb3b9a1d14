#pragma once
// Which coding agents are on this computer: an agent counts as present when its executable is
// found or its configuration directory exists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/integration/agent_dirs.hpp"

namespace torvel::coding_agents {

// "claude", "codex", "opencode", "cursor-agent"
std::string_view agent_executable_name(AgentKind kind);

// ~/.local/bin, ~/.bun/bin, ~/.opencode/bin, ~/.npm-global/bin, /opt/homebrew/bin, /usr/local/bin.
std::vector<std::filesystem::path> extra_agent_bin_dirs();

// The command search (PATH, executables only), then the bare name in the extra folders.
std::optional<std::filesystem::path> find_agent_executable(std::string_view name);

struct AgentDetection {
  bool executable_found = false;
  bool config_dir_exists = false;
  bool detected() const { return executable_found || config_dir_exists; }
};
AgentDetection agent_detected(AgentKind kind);

// "~/" + the rest when `path` lies inside the home folder; the path's own text otherwise.
std::string home_relative_path(const std::filesystem::path& path);

}  // namespace torvel::coding_agents
