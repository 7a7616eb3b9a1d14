#pragma once
// Connecting a coding agent's model calls (and where it can, its MCP tools) to the signed-in
// server, and disconnecting them again.

#include <optional>
#include <string>
#include <vector>

#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/routing/server_calls.hpp"
#include "coding_agents/routing/status.hpp"

namespace torvel::coding_agents {

struct RoutingConnectAnswer {
  RoutingStatusRow harness;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  Notes notes;
};

// Registers the agent on the active server of servers.json, chooses its LLM config (`config`:
// a name or id, none for the default), undoes any earlier routing of it and runs its own steps.
// A failure after the LLM config changed puts the previous one back. Refused, before anything is
// written, during an uninstall (lock_routing_to_connect).
RoutingConnectAnswer routing_connect(AgentKind kind, const std::optional<std::string>& config);

// Undoes the command-line tool's routing, then the app's own; the locations undone, in that order.
std::vector<RoutingLocation> routing_disconnect(AgentKind kind, Notes& notes);

}  // namespace torvel::coding_agents
