#pragma once
// Starting the set-up and import run and the delivery task from the loopback server's state.
// Both run on threads of their own, never on the blocking pool.

#include "server/coding_agents_api/signin.hpp"

namespace torvel::server {

// True when a run is running now (started here or already running); false without a
// remembered sign-in or without the integration's services.
bool start_setup_run(const ServerState& state, CodingAgentsState& coding_agents);

// Delivers the queued turns on a thread of its own, unless a set-up run is running or no sign-in
// is remembered; keeps the refreshed progress in the run record it copied.
void deliver_queued_turns_task(const ServerState& state, bool force);
// The task's body, on the calling thread.
void deliver_queued_turns(const ServerState& state, bool force);

}  // namespace torvel::server
