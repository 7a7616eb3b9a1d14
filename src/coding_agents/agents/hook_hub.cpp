#include "coding_agents/agents/hook_hub.hpp"

#include <string>

#include "base/error.hpp"
#include "coding_agents/agents/codex/codex_hook.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"

namespace torvel::coding_agents::agents {

CapturedSession capture_hook_payload(AgentKind kind, std::string_view payload, claude::SteadyTime deadline,
                                     const claude::WaitTiming& timing) {
  switch (kind) {
    case AgentKind::Claude:
      return claude::wait_for_claude_turn(payload, deadline, timing);
    case AgentKind::Codex:
      return codex::capture_codex_hook(payload);
    case AgentKind::OpenCode:
      return opencode::parse_opencode_session(payload);
    case AgentKind::Cursor:
      break;
  }
  throw base::Error(std::string(agent_display_name(kind)) + " hook capture is not built yet in this version");
}

}  // namespace torvel::coding_agents::agents
