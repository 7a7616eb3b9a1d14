/*
 * Writes the token command's result to standard output; a parse error is answered first, since
 * `kind` may then be null.
 */
#include <cstdio>

#include "app/modes/modes.hpp"
#include "coding_agents/routing/agents_token.hpp"

namespace torvel::app::modes {

int token_mode(const coding_agents::AgentKind* kind, const base::Error* parse_error) {
  if (parse_error != nullptr) return fail(*parse_error);
  try {
    const std::string line = coding_agents::agents_token_command(*kind);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Buffered output may fail only when flushed, so this decides the status.
    if (std::fflush(stdout) != 0) return 1;
    return 0;
  } catch (const std::exception& e) {
    return fail(e);
  }
}

}  // namespace torvel::app::modes
