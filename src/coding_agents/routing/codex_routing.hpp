#pragma once
// Codex's side of routing: the connect steps that edit config.toml and validate it with Codex
// itself, the undo that puts back what still holds routing's values, and the check whether it
// still does.

#include <filesystem>
#include <functional>

#include "coding_agents/routing/codex_config.hpp"
#include "coding_agents/routing/connection.hpp"
#include "coding_agents/routing/server_calls.hpp"

namespace torvel::coding_agents {

// The Codex branch of a connect: probe, config.toml edits and state file (under the file's lock),
// validation (unlocked). On failure everything it wrote is put back before the error is thrown;
// after a rejection, what others changed in config.toml meanwhile stays.
void connect_codex_routing(const RoutingConnection& connection, const std::filesystem::path& codex_executable,
                           Notes& notes);

// Puts back each routed item that still holds routing's value (a note for each that does not),
// gives back the MCP credential, and writes or removes config.toml.
void undo_codex_routing(const CodexRoutingState& state, Notes& notes);

// The undo's edits of the document alone, with its notes; `give_back_mcp` runs where the undo
// gives back the MCP credential.
void undo_codex_items(TomlDocument& document, const CodexRoutingState& state, Notes& notes,
                      const std::function<void()>& give_back_mcp);

// True when config.toml no longer holds routing's model_provider, model and provider table.
bool codex_routing_changed(const CodexRoutingState& state);

}  // namespace torvel::coding_agents
