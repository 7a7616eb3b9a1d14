#pragma once
// The one way a coding agent's hook payload becomes a captured session: the agent's own reader.

#include <string_view>

#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents {

// Claude Code may wait for its transcript until `deadline`; the other readers answer at once.
// Errors of the readers pass through unchanged.
CapturedSession capture_hook_payload(AgentKind kind, std::string_view payload, claude::SteadyTime deadline,
                                     const claude::WaitTiming& timing = {});

}  // namespace torvel::coding_agents::agents
