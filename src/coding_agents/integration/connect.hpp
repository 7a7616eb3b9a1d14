#pragma once
// Connecting a coding agent: register it with the signed-in server, install its hook files and
// record it in config.json, so that its finished turns are captured for that server.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/capture/server_link.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/upload/control_plane.hpp"

namespace torvel::coding_agents {

struct AgentConnectOutcome {
  std::string display_name;
  bool ok = false;
  // Success.
  std::string agent_name;
  std::optional<std::string> hint;
  bool created = false;
  // Failure: the error with its causes.
  std::string error;
};

// The active server of servers.json: "not signed in to a Torvel server yet",
// "server '{name}' not found", or the reader's error.
std::pair<std::string, ClusterEntry> require_server_session();

// POST {url}/api/agents/coding-integrations; the answer's JSON value.
base::Json register_coding_integration(const ControlPlaneClient& client, const base::Json& body);

// The hint shown after connecting `kind`, if any.
std::optional<std::string> connect_hint(AgentKind kind);

// Runs the whole connect of one agent; failures are carried in the outcome.
AgentConnectOutcome connect_agent_integration(AgentKind kind, const IntegrationState& state);

// Loads config.json, lets `change` edit it and writes it back, under the lock file beside it
// (other processes connect agents too).
void update_integration_state(const std::function<void(IntegrationState&)>& change);

}  // namespace torvel::coding_agents
