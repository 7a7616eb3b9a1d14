#include "coding_agents/routing/restore.hpp"

#include "base/files.hpp"
#include "coding_agents/routing/claude_settings.hpp"

namespace torvel::coding_agents {

void revoke_routing_mcp_credential(const ConnectionState& state, Notes& notes) {
  std::optional<ClusterEntry> entry;
  try {
    for (const auto& [name, saved] : load_routing_credential().clusters) {
      if (urls_match(saved.url, state.cluster_url)) {
        entry = saved;
        break;
      }
    }
  } catch (const base::Error&) {
  }
  if (!entry) {
    notes.push_back("The MCP gateway credential on " + state.cluster_url +
                    " wasn't revoked: the app isn't signed in there.");
    return;
  }
  revoke_mcp_credential(control_plane_client(*entry, std::chrono::seconds(10)), state.agent_id, notes);
}

void undo_opencode_routing(const OpenCodeRoutingState& state, Notes& notes) {
  if (state.mcp_installed) revoke_routing_mcp_credential(state, notes);
  std::string bytes;
  try {
    bytes = base::read_file(state.plugin_path);
  } catch (const base::Error&) {
    return;
  }
  try {
    check_router_plugin_replaceable(state.plugin_path, bytes);
  } catch (const base::Error& refused) {
    notes.push_back(refused.message() + "; it was left as it is.");
    return;
  }
  remove_routing_file(state.plugin_path);
}

}  // namespace torvel::coding_agents
