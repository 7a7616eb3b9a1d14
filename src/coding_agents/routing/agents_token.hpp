#pragma once
// The `agents token` mode: a routed agent runs our executable to get a short-lived routing
// credential for the server the desktop app connected it to.

#include <string>

#include "base/time.hpp"
#include "coding_agents/capture/server_link.hpp"
#include "coding_agents/events/agent_kind.hpp"

namespace torvel::coding_agents {

// Claude Code, Codex and OpenCode; else "{name}'s LLM calls can't be routed through Torvel".
void routable_agent(AgentKind kind);
// "not signed in to Torvel; sign in in the Torvel app" without a token; "the Torvel sign-in
// expired; sign in again in the Torvel app" when its `exp` is at or before now.
void check_signin_current(const ClusterEntry& entry, const base::Clock& clock = base::system_clock());

// The line to print (with its line feed) for `kind`: the bare token, or for OpenCode the compact
// credential JSON. Every failure throws before anything is returned.
std::string agents_token_command(AgentKind kind, const base::Clock& clock = base::system_clock());

}  // namespace torvel::coding_agents
