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

// Missing or blank: an empty document. "refusing to replace symlinked Codex config {path}",
// "failed to read {path}", "{path} is not valid TOML".
TomlDocument read_codex_config(const std::filesystem::path& path);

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

std::string write_codex_routing_state(const CodexRoutingState& state);  // pretty, no final line feed
// The shared reading rule, then "unsupported Codex routing state in {path}" for a
// config_version other than 1.
std::optional<CodexRoutingState> read_codex_routing_state(const std::filesystem::path& path);

}  // namespace torvel::coding_agents
