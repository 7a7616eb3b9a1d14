#pragma once
// Codex's routing: its config.toml read as an editable document, and the state record of what
// routing put into it and what it replaced.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "coding_agents/routing/state_file.hpp"
#include "coding_agents/routing/toml_edit.hpp"

namespace torvel::coding_agents {

// Missing: an empty document; blank: the blank text as a document. "refusing to replace symlinked Codex config {path}",
// "failed to read {path}", "{path} is not valid TOML".
TomlDocument read_codex_config(const std::filesystem::path& path);
// The text of `path` as a document: "{path} is not valid TOML" over the parser's error, "Torvel
// can't edit {path} in place" over a layout the editor cannot follow.
TomlDocument parse_codex_config(const std::filesystem::path& path, std::string text);

struct CodexRoutingState : ConnectionState {
  std::uint32_t config_version = 1;
  std::filesystem::path config_path;
  bool original_config_present = false;
  bool original_model_providers_present = false;
  SavedItem original_model_provider;
  SavedItem original_model;
  SavedItem original_provider;
  std::string installed_model_provider;
  std::string installed_model;
  std::string installed_provider;
  bool original_mcp_servers_present = false;
  SavedItem original_mcp_server;
  std::optional<std::string> installed_mcp_server;
  bool operator==(const CodexRoutingState&) const = default;
};

// The snapshot form of an item: a document holding the item alone under the key `saved`, made
// from the item's own text in `document`, so an item nobody touched gives the same text again.
std::optional<std::string> codex_item_snapshot(const TomlDocument& document, const TomlPath& path);
// "invalid saved Codex TOML item" over the parser's error; "saved Codex TOML item is missing".
TomlDocument parse_codex_snapshot(std::string_view text);
// Puts a snapshot's item at `path`, its own text spliced back (the errors of parse_codex_snapshot);
// dotted keys go back to their places.
void put_codex_snapshot(TomlDocument& document, const TomlPath& path, std::string_view snapshot,
                        const std::vector<TomlPlace>& places = {});
std::optional<std::string> codex_top_level_snapshot(const TomlDocument& document, std::string_view key);
// model_providers.torvel / mcp_servers.torvel; nothing when the parent is no table.
std::optional<std::string> codex_provider_snapshot(const TomlDocument& document);
std::optional<std::string> codex_mcp_server_snapshot(const TomlDocument& document);
SavedItem saved_item(const std::optional<std::string>& snapshot);
// The item at `path` as a SavedItem with the places of its dotted keys.
SavedItem saved_item(const TomlDocument& document, const TomlPath& path, const std::optional<std::string>& snapshot);

// What routing writes into config.toml.
struct CodexRoutingValues {
  std::string server_url;                 // trailing "/" removed
  std::filesystem::path executable;       // the token command's program
  std::string model;
  std::optional<std::string> mcp_url;     // the MCP access's token URL, when there is one
};

// Writes routing's items into `document` (the provider table, model_provider, model and, with
// an MCP URL and an mcp_servers that is absent or a table, the MCP server) and records in
// `state` what they replaced and what was written. Returns whether the MCP server was written.
// "Codex's setting 'model_providers' must be a table" (likewise an inline mcp_servers).
bool apply_codex_routing(TomlDocument& document, const CodexRoutingValues& values, CodexRoutingState& state);

std::string write_codex_routing_state(const CodexRoutingState& state);  // pretty, no final line feed
// The shared reading rule, then "unsupported Codex routing state in {path}" for a
// config_version other than 1.
std::optional<CodexRoutingState> read_codex_routing_state(const std::filesystem::path& path);

}  // namespace torvel::coding_agents
