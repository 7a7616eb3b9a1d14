/*
 * Builds one agent's status row from its command-line state file or, failing that, its desktop
 * one; the first that can be read and compared fills the row. Detection is looked up separately,
 * so an agent can be detected without being connected, and the other way round.
 */
#include "coding_agents/routing/status.hpp"

#include "coding_agents/integration/detection.hpp"
#include "coding_agents/routing/claude_routing.hpp"
#include "coding_agents/routing/codex_routing.hpp"
#include "coding_agents/routing/opencode_routing.hpp"

namespace torvel::coding_agents {
namespace {

// A template because the agents' states are separate types that share these field names.
template <class State>
void fill_row(RoutingStatusRow& row, RoutingLocation location, const State& state, bool mcp, bool changed) {
  row.connected_by = location;
  row.agent_id = state.agent_id;
  row.agent_name = state.agent_name;
  row.server_url = state.cluster_url;
  row.mcp = mcp;
  row.changed = changed;
}

// True when a readable state at `location` decided the row.
bool read_row(RoutingStatusRow& row, RoutingLocation location) {
  const auto path = routing_state_path(row.kind, location);
  try {
    switch (row.kind) {
      case AgentKind::Claude:
        if (const auto s = read_claude_routing_state(path)) {
          // The comparison is evaluated before fill_row's body starts, so if it throws, the row is
          // still untouched and the next location can fill it.
          fill_row(row, location, *s, s->mcp_installed, claude_routing_changed(*s));
          return true;
        }
        break;
      case AgentKind::Codex:
        if (const auto s = read_codex_routing_state(path)) {
          fill_row(row, location, *s, s->installed_mcp_server.has_value(), codex_routing_changed(*s));
          return true;
        }
        break;
      case AgentKind::OpenCode:
        if (const auto s = read_opencode_routing_state(path)) {
          fill_row(row, location, *s, s->mcp_installed, opencode_routing_changed(*s));
          return true;
        }
        break;
      // No state is read for Cursor, so its row keeps the defaults: no connection, `mcp` and
      // `changed` false.
      case AgentKind::Cursor:
        break;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

RoutingStatusRow routing_status(AgentKind kind) {
  RoutingStatusRow row;
  row.kind = kind;
  // When neither location decides, connected_by stays empty, which marks the agent as not routed.
  if (!read_row(row, RoutingLocation::Cli)) read_row(row, RoutingLocation::Desktop);
  row.detected = agent_detected(kind).detected();
  return row;
}

std::string_view routing_location_text(RoutingLocation location) {
  return location == RoutingLocation::Desktop ? "desktop" : "cli";
}

}  // namespace torvel::coding_agents
