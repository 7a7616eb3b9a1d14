#pragma once
// The coding-agents page: which agents are on this computer and report their sessions, the last
// set-up run with its import progress, and the set-up and retry buttons.

#include <optional>
#include <string>
#include <vector>

#include "coding_agents/import/setup_run.hpp"
#include "coding_agents/integration/hook_status.hpp"
#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

// GET /__torvel/coding-agents; 303 to the connect page when coding agents are not set up.
void coding_agents_page(const ServerState& state, Request&& request, Reply reply);

// The whole page for the detected agents, a copy of the latest run and whether a sign-in is
// remembered.
std::string coding_agents_page_html(const std::vector<coding_agents::AgentHookStatus>& agents,
                                    const std::optional<coding_agents::SetupRun>& run, bool signed_in);

}  // namespace torvel::server
