#pragma once
// Undoing routing: giving back the MCP gateway credential, and the agents' own undos that put
// back what routing wrote and still holds its value.

#include "coding_agents/routing/opencode_plugin.hpp"
#include "coding_agents/routing/server_calls.hpp"
#include "coding_agents/routing/state_file.hpp"

namespace torvel::coding_agents {

// Revokes through the saved server whose URL matches the state's; without one, a note.
void revoke_routing_mcp_credential(const ConnectionState& state, Notes& notes);

// Gives back the MCP credential when the plugin had one, then removes the plugin when it is
// still ours (else a note and it stays). A missing plugin counts as removed.
void undo_opencode_routing(const OpenCodeRoutingState& state, Notes& notes);

}  // namespace torvel::coding_agents
