#pragma once
// Whether each agent is present and whether the application's hooks for it are installed and
// current: the rows of the coding-agents and uninstall pages. Reads only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::coding_agents {

struct AgentHookStatus {
  std::string status;  // "not installed", "stale (v3; current v4)", "needs reinstall", "active (v4)"
  std::string name;
  bool detected = false;
  bool active = false;
};

// The number after the first "torvel-hook-version:" of the text.
std::optional<std::uint32_t> parse_hook_version(std::string_view text);
// The version written in the report script below `dir`.
std::optional<std::uint32_t> script_hook_version(const std::filesystem::path& dir);

// One row per agent, in agent order.
std::vector<AgentHookStatus> detect_coding_agents();

}  // namespace torvel::coding_agents
