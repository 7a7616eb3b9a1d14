/*
 * Routes a hook payload to the reader of the given agent kind and returns that reader's session;
 * only the Claude reader takes the deadline and the timing.
 */
#include "coding_agents/agents/hook_hub.hpp"

#include <string>

#include "base/error.hpp"
#include "coding_agents/agents/codex/codex_hook.hpp"
#include "coding_agents/agents/cursor/cursor_hook.hpp"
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
      return cursor::capture_cursor_hook(payload);
  }
  // Reached only when kind holds a value outside the four cases, which would otherwise run off the
  // end of the function.
  throw base::Error("unknown coding agent");
}

}  // namespace torvel::coding_agents::agents
