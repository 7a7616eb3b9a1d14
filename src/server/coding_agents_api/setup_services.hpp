#pragma once
// What the set-up run uses of the agent integration, for the loopback server's state.

#include "coding_agents/import/setup_run.hpp"

namespace torvel::server {

struct ServerState;

// Detection, connecting every detected agent, the server's label (the local stack counts as
// "this-computer"), the save of the sign-in, the listing of past sessions and the problem log.
coding_agents::SetupServices integration_setup_services(const ServerState& state);

}  // namespace torvel::server
