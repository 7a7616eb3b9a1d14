/*
 * Runs a connect from its checks through the server calls to the agent's own steps, and runs the
 * disconnect that a connect also starts with. Checks that can refuse come first, then
 * registration, then the choice of LLM config, which may already change the server. Everything
 * after that choice sits in one try block, so an error in the undo, the agent's steps or the
 * status read passes through restore_agent_llm_config. The settled values travel in one
 * RoutingConnection, and notes from each stage collect in the answer.
 */
#include "coding_agents/routing/connect_flow.hpp"

#include <algorithm>

#include "coding_agents/integration/connect.hpp"
#include "coding_agents/integration/detection.hpp"
#include "coding_agents/routing/agents_token.hpp"
#include "coding_agents/routing/claude_routing.hpp"
#include "coding_agents/routing/codex_routing.hpp"
#include "coding_agents/routing/opencode_routing.hpp"
#include "coding_agents/routing/restore.hpp"
#include "platform/app_location.hpp"

namespace torvel::coding_agents {
namespace {

// Stands in when the registration answer has no name, and names the agent in the ownership error.
std::string registration_default_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return "claude-code";
    case AgentKind::Codex: return "codex";
    case AgentKind::OpenCode: return "opencode";
    case AgentKind::Cursor: break;
  }
  return std::string(agent_id(kind));
}

struct Registration {
  std::string id;
  std::string name;
};

// Checks the owner before reading the id; an owner that is missing or not a string counts as
// someone else's. The id is required, the name is not.
Registration register_for_routing(const ControlPlaneClient& client, AgentKind kind, const std::string& user) {
  const base::Json answer = register_coding_integration(client, base::Json{{"integration_id", agent_id(kind)}});
  // Gives a pointer into `answer`, so it is valid only while that lives; null for a missing member
  // or one that is not a string.
  const auto member = [&](const char* key) -> const base::Json* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? &*it : nullptr;
  };
  const base::Json* owner = member("owner_id");
  if (owner == nullptr || *owner != user) {
    throw base::Error("agent '" + registration_default_name(kind) + "' is not owned by the signed-in Torvel user");
  }
  const base::Json* id = member("id");
  if (id == nullptr) throw base::Error("coding-agent registration response is missing its id");
  const base::Json* name = member("name");
  return {id->get<std::string>(), name ? name->get<std::string>() : registration_default_name(kind)};
}

std::filesystem::path running_app() {
  try {
    return platform::system_app_location().current_exe();
  } catch (const base::Error&) {
    throw base::Error("cannot determine the path of the running Torvel app");
  }
}

void connect_agent_steps(AgentKind kind, const RoutingConnection& connection, const std::filesystem::path& executable,
                         Notes& notes) {
  switch (kind) {
    case AgentKind::Claude: return connect_claude_routing(connection, executable, notes);
    case AgentKind::Codex: return connect_codex_routing(connection, executable, notes);
    case AgentKind::OpenCode: return connect_opencode_routing(connection, notes);
    case AgentKind::Cursor: break;
  }
}

}  // namespace

RoutingConnectAnswer routing_connect(AgentKind kind, const std::optional<std::string>& config) {
  routable_agent(kind);
  // Held until the function returns, so the undo of earlier routing and the new steps run under
  // one lock.
  const auto lock = lock_routing_to_connect(kind);
  const std::string display(agent_display_name(kind));
  const auto executable = find_agent_executable(agent_executable_name(kind));
  if (!executable) throw base::Error(display + " was not found on this computer");
  auto [cluster, entry] = require_server_session();
  check_signin_current(entry);
  // This id is compared with the registration's owner and later stored as the state's
  // principal_id.
  const auto user = token_subject(entry.token.value());
  if (!user) throw base::Error("the app's sign-in has no user id; sign in again");

  const ControlPlaneClient client = control_plane_client(entry, std::chrono::seconds(10));
  const Registration registration = register_for_routing(client, kind, *user);
  // May have changed the agent's config on the server, so no step that can fail belongs between
  // this line and the try.
  const LlmChoice choice = choose_llm_config(client, registration.id, config);

  try {
    RoutingConnection connection;
    connection.state.version = 1;
    connection.state.integration_id = std::string(agent_id(kind));
    connection.state.cluster = cluster;
    connection.state.cluster_url = entry.url;
    connection.state.principal_id = *user;
    connection.state.agent_id = registration.id;
    connection.state.agent_name = registration.name;
    connection.state.executable = running_app();
    connection.entry = entry;
    connection.previous = choice.previous;
    connection.llm_config = choice.llm_config;

    RoutingConnectAnswer answer;
    // Must run before the new steps: undoing reads the old state file, removes it and may revoke
    // the MCP credential by agent id, which afterwards would hit what this connect had just set
    // up.
    const auto undone = routing_disconnect(kind, answer.notes);
    if (std::find(undone.begin(), undone.end(), RoutingLocation::Cli) != undone.end()) {
      answer.notes.push_back("\nTook over " + display + " from the Torvel CLI; `torvel status " +
                             std::string(agent_id(kind)) + "` now reports it disconnected.");
    }
    connect_agent_steps(kind, connection, *executable, answer.notes);
    answer.notes.push_back("Restart " + display + " so it picks up the change.");
    answer.harness = routing_status(kind);
    answer.provider = llm_config_provider(choice.llm_config);
    answer.model = llm_config_model(choice.llm_config);
    return answer;
  } catch (const std::exception& e) {
    // Catches std::exception, not just base::Error, so that a library failure also puts the LLM
    // config back.
    throw restore_agent_llm_config(entry, registration.id, choice.previous, base::Error::from_exception(e));
  }
}

std::vector<RoutingLocation> routing_disconnect(AgentKind kind, Notes& notes) {
  std::vector<RoutingLocation> undone;
  // An error at the first location leaves the loop, so the second is then not tried.
  for (RoutingLocation location : {RoutingLocation::Cli, RoutingLocation::Desktop}) {
    if (routing_restore(kind, location, notes)) undone.push_back(location);
  }
  return undone;
}

}  // namespace torvel::coding_agents
