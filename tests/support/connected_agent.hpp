#pragma once
// An agent connected as the app connects it: its report script (with the app's marker), its hook
// entries, and its entry in the state directory's config.json. In the current HOME and state dir.

#include "coding_agents/events/agent_kind.hpp"

namespace torvel::testing {

void connect_agent_like_the_app(coding_agents::AgentKind kind);

}  // namespace torvel::testing
