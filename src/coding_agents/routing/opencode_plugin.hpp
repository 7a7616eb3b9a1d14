#pragma once
// OpenCode's router plugin: the file routing writes into OpenCode's plugin folder, the marker by
// which we know our own plugin, the guard that leaves every other file alone, and its state record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "coding_agents/routing/server_calls.hpp"
#include "coding_agents/routing/state_file.hpp"

namespace torvel::coding_agents {

inline constexpr std::uint32_t kRouterPluginVersion = 1;
inline constexpr std::string_view kRouterPluginMarker = "// Managed by torvel - do not edit. torvel-router-version:";

// plugins/torvel-llm-router.js under OpenCode's configuration folder.
std::filesystem::path router_plugin_path();

// The plugin text for `executable` routing to `cluster_url`, with the MCP gateway when given.
std::string router_plugin_text(const std::filesystem::path& executable, std::string_view cluster_url,
                               const std::optional<McpAccess>& mcp);

// The version on the marker line of a text that exports the plugin; none otherwise.
std::optional<std::uint32_t> is_router_plugin(std::string_view text);
// Throws unless `bytes` are our plugin of the version we write.
void check_router_plugin_replaceable(const std::filesystem::path& path, std::string_view bytes);

struct OpenCodeRoutingState : ConnectionState {
  std::filesystem::path plugin_path;
  std::uint32_t plugin_version = kRouterPluginVersion;
  bool mcp_installed = false;
  bool operator==(const OpenCodeRoutingState&) const = default;
};

std::string write_opencode_routing_state(const OpenCodeRoutingState& state);  // pretty, no final line feed
std::optional<OpenCodeRoutingState> read_opencode_routing_state(const std::filesystem::path& path);

}  // namespace torvel::coding_agents
