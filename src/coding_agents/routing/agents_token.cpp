/*
 * Trades the desktop app's sign-in for a short-lived LLM token on behalf of one connected agent.
 * The binding saved at connect time picks the server entry, and the entry's URL and signed-in user
 * are compared with that binding before a token is requested. A mismatch throws, so no credential
 * is printed for another server or user.
 */
#include "coding_agents/routing/agents_token.hpp"

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "coding_agents/routing/claude_settings.hpp"
#include "coding_agents/routing/server_calls.hpp"
#include "coding_agents/routing/state_file.hpp"

namespace torvel::coding_agents {
namespace {

constexpr const char* kReconnect = "reconnect it on the Coding harnesses page";

}  // namespace

void routable_agent(AgentKind kind) {
  if (kind == AgentKind::Cursor) {
    throw base::Error(std::string(agent_display_name(kind)) + "'s LLM calls can't be routed through Torvel");
  }
}

void check_signin_current(const ClusterEntry& entry, const base::Clock& clock) {
  if (!entry.token) throw base::Error("not signed in to Torvel; sign in in the Torvel app");
  // An expiry that can't be told from the token counts as not expired, so such a sign-in passes
  // here.
  if (token_expired(*entry.token, clock).value_or(false)) {
    throw base::Error("the Torvel sign-in expired; sign in again in the Torvel app");
  }
}

std::string agents_token_command(AgentKind kind, const base::Clock& clock) {
  routable_agent(kind);
  const auto path = routing_state_path(kind, RoutingLocation::Desktop);
  const auto binding = read_binding(path);
  if (!binding) {
    throw base::Error(std::string(agent_display_name(kind)) +
                      " isn't routed through Torvel by the desktop app; connect it on the Coding harnesses page");
  }

  const ServersFile servers = load_routing_credential();
  auto it = servers.clusters.find(binding->cluster);
  if (it == servers.clusters.end()) {
    throw base::Error("the Torvel app is no longer signed in to " + binding->cluster_url + "; " + kReconnect);
  }
  const ClusterEntry& entry = it->second;
  // The entry is found by name, and the same name may have been given another URL since; the token
  // would then come from a server the agent isn't set up for.
  if (!urls_match(entry.url, binding->cluster_url)) {
    throw base::Error("the Torvel app's server '" + binding->cluster + "' changed since connect; " + kReconnect);
  }
  // Must come before `token_subject`: it throws when there is no token, which makes the
  // dereference below valid.
  check_signin_current(entry, clock);
  const auto subject = token_subject(*entry.token);
  if (!subject) throw base::Error("the app's sign-in has no user id; sign in again");
  // A binding without a principal id skips this comparison and accepts whichever user is signed
  // in.
  if (binding->principal_id && *binding->principal_id != *subject) {
    throw base::Error(std::string("a different user is signed in to the Torvel app since connect; ") + kReconnect);
  }

  const RoutingCredential credential =
      fetch_llm_token(control_plane_client(entry, std::chrono::seconds(10)), binding->agent_id);
  std::string line;
  if (kind == AgentKind::OpenCode) {
    print_routing_credential(credential, line);
  } else {
    line = credential.token;
  }
  line += '\n';
  return line;
}

}  // namespace torvel::coding_agents
