#pragma once
// Where each coding agent keeps its configuration, following the agents' own variables. Every
// call reads the environment afresh and creates nothing.

#include <filesystem>

#include "coding_agents/events/agent_kind.hpp"

namespace torvel::coding_agents {

// CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
std::filesystem::path claude_home_dir();
// CODEX_HOME when set and not empty, else ~/.codex.
std::filesystem::path codex_home_dir();
// OPENCODE_CONFIG_DIR when set and not empty, else $XDG_CONFIG_HOME/opencode, else
// ~/.config/opencode.
std::filesystem::path opencode_config_dir();
// CURSOR_CONFIG_DIR when set and not empty, else $XDG_CONFIG_HOME/cursor, else ~/.cursor.
std::filesystem::path cursor_config_dir();

// The configuration directory of `kind`, one of the four above.
std::filesystem::path agent_config_dir(AgentKind kind);

}  // namespace torvel::coding_agents
