#pragma once
// Where each coding agent keeps its configuration, following the agents' own variables. Every
// call reads the environment afresh and creates nothing.

#include <filesystem>

#include "coding_agents/agents/cursor/cursor_store.hpp"
#include "coding_agents/agents/discovery.hpp"
#include "coding_agents/events/agent_kind.hpp"

namespace torvel::coding_agents {

// The readers' own folders: CLAUDE_CONFIG_DIR, CODEX_HOME and CURSOR_CONFIG_DIR (or
// $XDG_CONFIG_HOME/cursor) when set and not empty, else the usual folder under home.
using agents::claude_home_dir;
using agents::codex_home_dir;
using agents::cursor::cursor_config_dir;

// OPENCODE_CONFIG_DIR when set and not empty, else $XDG_CONFIG_HOME/opencode, else
// ~/.config/opencode.
std::filesystem::path opencode_config_dir();

// The configuration directory of `kind`, one of the four above.
std::filesystem::path agent_config_dir(AgentKind kind);

}  // namespace torvel::coding_agents
