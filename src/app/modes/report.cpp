#include "app/modes/modes.hpp"

namespace torvel::app::modes {

int report_mode(coding_agents::AgentKind) {
  return fail(base::Error("agents report is not built yet in this version"));
}

}  // namespace torvel::app::modes
