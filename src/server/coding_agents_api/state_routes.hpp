#pragma once
// The coding-agents routes of consent, state and retry: two form posts that answer with a
// redirect to the coding-agents page, and four JSON routes for the front-end.

#include <optional>
#include <string>
#include <string_view>

#include "server/router.hpp"

namespace torvel::server {

struct SetupStartOutcome {
  enum Kind { kNotSetUp, kNotSignedIn, kStarted, kFailed } kind = kNotSetUp;
  std::string error;
};

// Records consent "granted" and starts a set-up run. Blocking.
SetupStartOutcome start_setup_with_consent(const ServerState& state);
// After a failed run, a new run; otherwise one delivery of the queued turns. False without a
// sign-in or without the coding-agents state.
bool request_setup_retry(const ServerState& state);
// The state document, or nothing without the coding-agents state. Blocking.
std::optional<std::string> coding_agents_state_body(const ServerState& state);

// The handler of one of these routes by its name ("coding_agents_state", …), or null.
const Handler* coding_agents_route(std::string_view name);

}  // namespace torvel::server
