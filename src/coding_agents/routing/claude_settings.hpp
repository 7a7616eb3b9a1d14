#pragma once
// Claude Code's routing: the two keys of its user settings that send its model calls to the
// server and ask us for its credential, what they held before, and its MCP registration.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "coding_agents/routing/state_file.hpp"

namespace torvel::coding_agents {

struct ClaudeRoutingState : ConnectionState {
  std::filesystem::path settings_path;
  std::string helper_command;
  bool original_env_present = false;
  SavedValue original_helper;
  SavedValue original_base_url;
  bool mcp_installed = false;
  // The user's own MCP server `torvel` that the connect replaced; written only when there was one.
  SavedValue original_mcp_server;
  bool operator==(const ClaudeRoutingState&) const = default;
};

// settings.json in Claude Code's home folder.
std::filesystem::path claude_settings_path();

// Missing or blank: {}. "refusing to replace symlinked settings file {path}", "failed to read
// {path}", the parser's error, "{path} must contain a JSON object".
base::Json read_claude_settings(const std::filesystem::path& path);

// What the keys held before routing, taken from `settings` as read.
struct ClaudeSaved {
  bool env_present = false;
  SavedValue helper;
  SavedValue base_url;
};
// Sets apiKeyHelper and env.ANTHROPIC_BASE_URL (the URL without trailing "/"); "Claude Code's
// setting 'env' must be a JSON object".
ClaudeSaved apply_claude_routing(base::Json& settings, std::string_view helper_command, std::string_view server_url);

// Claude Code's user configuration, which holds its user-scope MCP servers: .claude.json in
// CLAUDE_CONFIG_DIR when that is set, else in the home folder.
std::filesystem::path claude_user_config_path();
// The MCP server `torvel` of the user scope as Claude Code keeps it; not present when the file or
// the entry is missing. "failed to read {path}", "{path} is not valid JSON".
SavedValue read_claude_user_mcp_server(const std::filesystem::path& path);

// Every trailing "/" removed from both, then byte for byte.
bool urls_match(std::string_view a, std::string_view b);

std::string write_claude_routing_state(const ClaudeRoutingState& state);  // pretty, no final line feed
std::optional<ClaudeRoutingState> read_claude_routing_state(const std::filesystem::path& path);

// `claude mcp remove --scope user torvel`; "No MCP server named" counts as removed.
void claude_mcp_remove(const std::filesystem::path& executable);

}  // namespace torvel::coding_agents
