/*
 * Builds the error for a hook payload that could not be read, wrapping the cause in a message that
 * quotes its start.
 */
#include "coding_agents/agents/hook_payload.hpp"

#include <string>

#include "base/text.hpp"

namespace torvel::coding_agents::agents {

base::Error payload_not_expected_json(std::string_view agent, std::string_view payload, const base::Error& cause) {
  // Repaired before the cut, which counts characters.
  std::string shown = base::is_valid_utf8(payload) ? std::string(payload) : base::utf8_lossy(payload);
  return cause.wrap(std::string(agent) + " hook payload is not expected JSON; got: " +
                    std::string(base::cut_to_scalars(shown, 200)));
}

}  // namespace torvel::coding_agents::agents
