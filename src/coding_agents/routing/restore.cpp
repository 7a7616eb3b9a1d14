/*
 * Finds an agent's state file at one location, hands its contents to that agent's undo, and
 * removes the file last. The undo functions call back into this code to revoke the MCP credential,
 * using the URL and agent id kept in the state.
 */
#include "coding_agents/routing/restore.hpp"

#include "base/files.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/routing/agents_token.hpp"
#include "coding_agents/routing/claude_routing.hpp"
#include "coding_agents/routing/codex_routing.hpp"
#include "coding_agents/routing/opencode_routing.hpp"

namespace torvel::coding_agents {

void revoke_routing_mcp_credential(const ConnectionState& state, Notes& notes) {
  std::optional<ClusterEntry> entry;
  try {
    // The first matching entry wins. An error while loading ends up like no match: a note, and the
    // undo goes on.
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

bool routing_restore(AgentKind kind, RoutingLocation location, Notes& notes) {
  routable_agent(kind);
  const auto path = routing_state_path(kind, location);
  // An error from the status call counts as absent.
  const auto present = [&] {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
  };
  if (!present()) return false;
  const auto lock = lock_routing(kind);
  // The first check spares the lock when there is nothing to undo; this one catches an undo that
  // finished elsewhere while we waited for it.
  if (!present()) return false;
  // A reader that returns none skips the undo, and the state file is still removed.
  switch (kind) {
    case AgentKind::Claude:
      if (const auto state = read_claude_routing_state(path)) undo_claude_routing(*state, notes);
      break;
    case AgentKind::Codex:
      if (const auto state = read_codex_routing_state(path)) undo_codex_routing(*state, notes);
      break;
    case AgentKind::OpenCode:
      if (const auto state = read_opencode_routing_state(path)) undo_opencode_routing(*state, notes);
      break;
    case AgentKind::Cursor:
      break;
  }
  remove_routing_file(path);
  return true;
}

}  // namespace torvel::coding_agents
