#pragma once
// The user's decision about setting up the coding agents, kept in `consent.json`.

#include "coding_agents/capture/server_link.hpp"

namespace torvel::server {

// Writes {"decision":"…"} to consent.json in the state folder, replacing it atomically and
// owner-only. Blocking. Errors: "failed to create {dir}", "failed to save {file}", with causes.
void write_consent_file(coding_agents::ConsentDecision decision);

}  // namespace torvel::server
