#include "coding_agents/import/session_listing.hpp"

#include <string>

#include "base/error.hpp"

namespace torvel::coding_agents {

std::vector<ListedSession> list_sessions_for_import(AgentKind kind) {
  throw base::Error("listing past " + std::string(agent_display_name(kind)) +
                    " sessions is not built yet in this version");
}

}  // namespace torvel::coding_agents
