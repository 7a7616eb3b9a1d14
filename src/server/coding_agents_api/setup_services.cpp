/*
 * Builds the set of callbacks through which a set-up run reaches the agent integration. The
 * callbacks copy what they need from the server state, the local stack's port and the handle of
 * the problem log, so they hold no reference to the `ServerState` passed in.
 */
#include "server/coding_agents_api/setup_services.hpp"

#include "base/error.hpp"
#include "coding_agents/import/session_listing.hpp"
#include "coding_agents/integration/connect.hpp"
#include "coding_agents/integration/detection.hpp"
#include "coding_agents/integration/servers_file.hpp"
#include "local/local_stack.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

namespace ca = coding_agents;

namespace {

// Takes the outcome by value so that its strings can be moved out. An outcome with `ok` set drops
// `error`; a failed one keeps just the display name and the error.
ca::ConnectOutcome connect_outcome(ca::AgentConnectOutcome o) {
  if (o.ok)
    return {std::move(o.display_name), ca::ConnectOutcome::Connected{std::move(o.agent_name), o.created, std::move(o.hint)}};
  return {std::move(o.display_name), std::move(o.error)};
}

}  // namespace

ca::SetupServices integration_setup_services(const ServerState& state) {
  ca::SetupServices s;
  s.agent_detected = [](ca::AgentKind kind) { return ca::agent_detected(kind).detected(); };
  // Read once, when the services are built; it stays empty without a local stack.
  std::optional<std::uint16_t> local_port;
  if (state.local_stack) local_port = state.local_stack->port();
  s.cluster_label = [local_port](const std::string& url) {
    const auto parsed = base::Url::parse(url);
    if (!parsed) throw base::Error("the server URL " + url + " is not valid");
    return ca::cluster_label(*parsed, local_port);
  };
  s.save_server_signin = [](const std::string& label, const std::string& url, const std::string& token) {
    ca::save_server_signin(label, url, token);
  };
  s.connect_agents = [](const ca::IntegrationState& integration) {
    std::vector<ca::ConnectOutcome> outcomes;
    // Detection is asked again at connect time. An agent that isn't detected adds no outcome, so
    // the list may be empty.
    for (ca::AgentKind kind : ca::kAllAgents)
      if (ca::agent_detected(kind).detected())
        outcomes.push_back(connect_outcome(ca::connect_agent_integration(kind, integration)));
    return outcomes;
  };
  s.list_sessions = ca::list_sessions_for_import;
  s.record_problem = [problems = state.problems](const std::string& text) {
    if (problems) record_problem(*problems, text);
  };
  return s;
}

}  // namespace torvel::server
