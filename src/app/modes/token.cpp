#include "app/modes/modes.hpp"

namespace torvel::app::modes {

int token_mode(const coding_agents::AgentKind*, const base::Error* parse_error) {
  if (parse_error != nullptr) return fail(*parse_error);
  return fail(base::Error("agents token is not built yet in this version"));
}

}  // namespace torvel::app::modes
