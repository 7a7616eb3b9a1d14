#pragma once
// OpenCode's side of a connect (the router plugin and its state file), the undo that removes the
// plugin while it is still ours, and the check whether it still is.

#include <filesystem>

#include "coding_agents/routing/connection.hpp"
#include "coding_agents/routing/opencode_plugin.hpp"
#include "coding_agents/routing/server_calls.hpp"

namespace torvel::coding_agents {

// Writes the plugin (refusing to replace a file that is not our plugin), then its state file;
// on failure the plugin is put back and the MCP credential given back before the error is thrown.
void connect_opencode_routing(const RoutingConnection& connection, Notes& notes);

// Gives back the MCP credential when the plugin had one, then removes the plugin when it is
// still ours (else a note and it stays). A missing plugin counts as removed.
void undo_opencode_routing(const OpenCodeRoutingState& state, Notes& notes);

// True when the plugin is gone or no longer carries the version the state recorded.
bool opencode_routing_changed(const OpenCodeRoutingState& state);

}  // namespace torvel::coding_agents
