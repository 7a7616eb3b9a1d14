#pragma once
// Claude Code's side of a connect (settings keys, MCP registration, state file), the undo that
// puts back what still holds routing's values, and the check whether it still does.

#include <filesystem>

#include "coding_agents/routing/claude_settings.hpp"
#include "coding_agents/routing/connection.hpp"
#include "coding_agents/routing/server_calls.hpp"

namespace torvel::coding_agents {

// `claude mcp add-json --scope user torvel {"headers":{"Authorization":"Bearer …"},"type":"http","url":…}`.
void claude_mcp_add(const std::filesystem::path& executable, const McpAccess& access);

// Checks that settings.json can take routing, registers the MCP gateway when the server grants it
// (a refusal only costs MCP, with a note), then, holding the settings' lock, reads them again and
// writes the state file and the settings. On failure what it wrote is taken back before the error
// is thrown.
void connect_claude_routing(const RoutingConnection& connection, const std::filesystem::path& claude_executable,
                            Notes& notes);

// Removes the MCP registration (a note when that fails), gives back its credential, and puts
// back apiKeyHelper and env.ANTHROPIC_BASE_URL where they still hold routing's values.
void undo_claude_routing(const ClaudeRoutingState& state, Notes& notes);

// True when settings.json no longer holds routing's apiKeyHelper and base URL.
bool claude_routing_changed(const ClaudeRoutingState& state);

}  // namespace torvel::coding_agents
