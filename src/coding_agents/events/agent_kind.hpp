#pragma once
// The four supported coding agents, numbered in this order.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace torvel::coding_agents {

enum class AgentKind : std::uint8_t { Claude = 0, Codex = 1, OpenCode = 2, Cursor = 3 };

inline constexpr std::array<AgentKind, 4> kAllAgents = {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode,
                                                        AgentKind::Cursor};

// "claude", "codex", "opencode", "cursor"
std::string_view agent_id(AgentKind kind);
// "Claude Code", "Codex", "OpenCode", "Cursor CLI"
std::string_view agent_display_name(AgentKind kind);

// "unknown agent '{}' — known agents: claude, codex, opencode, cursor"
base::Error unknown_agent_error(std::string_view name);

// Exact, case-sensitive match against the four ids; nothing otherwise.
std::optional<AgentKind> find_agent_kind(std::string_view name);
// The same; throws `unknown_agent_error` for a name that is none of them.
AgentKind parse_agent_kind(std::string_view name);

}  // namespace torvel::coding_agents
