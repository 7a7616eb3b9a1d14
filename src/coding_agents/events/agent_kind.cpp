/*
 * Translates between AgentKind values and their texts; agent_id holds the id texts, and both the
 * lookup and the error message walk kAllAgents through it, so a new agent needs a case in both
 * switches and an entry in that array.
 */
#include "coding_agents/events/agent_kind.hpp"

#include <string>

namespace torvel::coding_agents {

std::string_view agent_id(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return "claude";
    case AgentKind::Codex: return "codex";
    case AgentKind::OpenCode: return "opencode";
    case AgentKind::Cursor: return "cursor";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a larger number.
  return "claude";
}

std::string_view agent_display_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return "Claude Code";
    case AgentKind::Codex: return "Codex";
    case AgentKind::OpenCode: return "OpenCode";
    case AgentKind::Cursor: return "Cursor CLI";
  }
  return "Claude Code";
}

base::Error unknown_agent_error(std::string_view name) {
  std::string known;
  for (AgentKind k : kAllAgents) {
    if (!known.empty()) known += ", ";
    known += agent_id(k);
  }
  return base::Error("unknown agent '" + std::string(name) + "' \u2014 known agents: " + known);
}

std::optional<AgentKind> find_agent_kind(std::string_view name) {
  for (AgentKind k : kAllAgents) {
    if (agent_id(k) == name) return k;
  }
  return std::nullopt;
}

// For callers that need an agent; find_agent_kind suits those that can go on without one.
AgentKind parse_agent_kind(std::string_view name) {
  if (const auto kind = find_agent_kind(name)) return *kind;
  throw unknown_agent_error(name);
}

}  // namespace torvel::coding_agents
