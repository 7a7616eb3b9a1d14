#pragma once
// Whether a routable agent's model calls go through a server: by whom, where to, and whether the
// agent's own configuration still holds what routing wrote.

#include <optional>
#include <string>

#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/routing/state_file.hpp"

namespace torvel::coding_agents {

struct RoutingStatusRow {
  AgentKind kind = AgentKind::Claude;
  bool detected = false;
  std::optional<RoutingLocation> connected_by;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> server_url;
  bool mcp = false;
  bool changed = false;
};

// The command-line tool's state decides before the app's own; a state its reader refuses counts
// as none. Only reads files and never fails.
RoutingStatusRow routing_status(AgentKind kind);

// "desktop" or "cli".
std::string_view routing_location_text(RoutingLocation location);

}  // namespace torvel::coding_agents
