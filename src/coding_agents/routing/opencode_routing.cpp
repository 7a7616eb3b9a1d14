/*
 * Keeps the router plugin and its state file as a pair: a connect writes both or rolls the plugin
 * back, an undo removes the plugin, and the check compares it with the state. The MCP token is
 * fetched before the folder lock is taken, so the plugin is examined once before that call and
 * again under the lock.
 */
#include "coding_agents/routing/opencode_routing.hpp"

#include "base/files.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/routing/restore.hpp"

namespace torvel::coding_agents {
namespace {

// The whole file, or none when it cannot be read for any reason.
std::optional<std::string> previous_content(const std::filesystem::path& path) {
  try {
    return base::read_file(path);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

void connect_opencode_routing(const RoutingConnection& connection, Notes& notes) {
  const std::filesystem::path plugin_path = router_plugin_path();
  // Refuses a foreign file before a token is requested from the server.
  if (const auto found = previous_content(plugin_path)) check_router_plugin_replaceable(plugin_path, *found);

  const auto access = fetch_mcp_token(connection.entry, connection.state.agent_id, notes);
  OpenCodeRoutingState state;
  static_cast<ConnectionState&>(state) = connection.state;
  state.plugin_path = plugin_path;
  state.plugin_version = kRouterPluginVersion;
  state.mcp_installed = access.has_value();
  try {
    const AgentFilesLock lock({plugin_path.parent_path()});
    // Read again because the file may have changed before the lock was taken; this copy is what a
    // rollback writes back.
    const auto previous = previous_content(plugin_path);
    if (previous) check_router_plugin_replaceable(plugin_path, *previous);
    // The plugin may carry the MCP token: a new one is owner-only.
    write_token_routing_file(
        plugin_path, router_plugin_text(connection.state.executable.value(), connection.state.cluster_url, access));
    // Without a state file no later undo would find the plugin, so a failed write takes the plugin
    // back too. Errors of that rollback are swallowed so the rethrow carries the original one.
    try {
      write_json_refusing_symlink(routing_state_path(AgentKind::OpenCode, RoutingLocation::Desktop),
                                  write_opencode_routing_state(state));
    } catch (const base::Error&) {
      try {
        if (previous)
          write_routing_file(plugin_path, *previous);
        else
          remove_routing_file(plugin_path);
      } catch (const base::Error&) {
      }
      throw;
    }
  } catch (const base::Error&) {
    // The notes are dropped because the caller gets the error instead.
    if (access) {
      Notes dropped;
      revoke_mcp_credential(control_plane_client(connection.entry, std::chrono::seconds(10)),
                            connection.state.agent_id, dropped);
    }
    throw;
  }
}

void undo_opencode_routing(const OpenCodeRoutingState& state, Notes& notes) {
  if (state.mcp_installed) revoke_routing_mcp_credential(state, notes);
  const AgentFilesLock lock({state.plugin_path.parent_path()});
  const auto bytes = previous_content(state.plugin_path);
  if (!bytes) return;
  try {
    check_router_plugin_replaceable(state.plugin_path, *bytes);
  } catch (const base::Error& refused) {
    // Returning normally lets routing_restore go on to remove the state file.
    notes.push_back(refused.message() + "; it was left as it is.");
    return;
  }
  remove_routing_file(state.plugin_path);
}

bool opencode_routing_changed(const OpenCodeRoutingState& state) {
  const auto bytes = previous_content(state.plugin_path);
  // A text without our marker yields none, which equals no version; marker version 2 against a
  // recorded 1 also counts as changed.
  return !bytes || is_router_plugin(*bytes) != state.plugin_version;
}

}  // namespace torvel::coding_agents
