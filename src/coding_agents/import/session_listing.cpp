/*
 * Turns each discovered session into a list entry whose closures do the reading later, so listing
 * imports nothing by itself. The kind of payload picks the route: text goes to
 * `import_session_payload`, a loader to `import_loaded_session`.
 */
#include "coding_agents/import/session_listing.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "coding_agents/agents/discovery.hpp"
#include "coding_agents/import/session_import.hpp"

namespace torvel::coding_agents {

std::vector<ListedSession> list_sessions_for_import(AgentKind kind) {
  std::vector<agents::DiscoveredSession> found = agents::discover_agent_sessions(kind);
  std::vector<ListedSession> listed;
  listed.reserve(found.size());
  for (agents::DiscoveredSession& session : found) {
    ListedSession s;
    s.kind = kind;
    s.key = std::move(session.key);
    s.modified = session.modified;
    if (auto* payload = std::get_if<std::string>(&session.payload)) {
      // Both closures may be kept for one session and outlive this loop, so they share the text
      // instead of each copying it or referring to `found`.
      auto text = std::make_shared<const std::string>(std::move(*payload));
      s.import = [kind, text] { return import_session_payload(kind, *text); };
      // Only here does an entry get `read_ahead`; in other entries it stays as `ListedSession`
      // initialises it.
      if (kind == AgentKind::Claude) s.read_ahead = [text] { return read_claude_payload(*text); };
    } else {
      auto loader = std::make_shared<agents::SessionLoader>(std::move(std::get<agents::SessionLoader>(session.payload)));
      s.import = [kind, loader] { return import_loaded_session(kind, [&loader] { return (*loader)(); }); };
    }
    listed.push_back(std::move(s));
  }
  return listed;
}

}  // namespace torvel::coding_agents
