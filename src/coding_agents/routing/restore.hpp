#pragma once
// Undoing routing at one location: the frame around each agent's own undo, and giving back the
// MCP gateway credential.

#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/routing/server_calls.hpp"
#include "coding_agents/routing/state_file.hpp"

namespace torvel::coding_agents {

// Revokes through the saved server whose URL matches the state's; without one, a note.
void revoke_routing_mcp_credential(const ConnectionState& state, Notes& notes);

// Reads the agent's routing state at `location`, runs its undo and removes the state file, under
// lock_routing. False when there is no state file there (also when another process undid it).
// Reader and undo errors leave the state file in place, so a later call runs the whole undo again.
bool routing_restore(AgentKind kind, RoutingLocation location, Notes& notes);

}  // namespace torvel::coding_agents
