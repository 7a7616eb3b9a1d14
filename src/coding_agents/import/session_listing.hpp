#pragma once
// The past sessions of one agent as the import lists them, from the agent's own files.

#include "coding_agents/import/import_run.hpp"

namespace torvel::coding_agents {

// Lists `kind`'s past sessions on this thread; each session's import runs on the same thread.
std::vector<ListedSession> list_sessions_for_import(AgentKind kind);

}  // namespace torvel::coding_agents
