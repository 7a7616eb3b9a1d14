#pragma once
// A HOME holding past sessions of the four coding agents, for tests of discovery and import:
// Claude Code's real transcript with its subagent run, Codex's real rollout (a current and an
// archived session, the state database linking one to a parent), OpenCode's real store, and a
// Cursor editor store and CLI transcripts built here.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/time.hpp"

namespace torvel::test {

// What a first import of the home finds and queues for one agent.
struct PastSessionCounts {
  std::size_t listed = 0;      // sessions discovery lists
  std::size_t with_turns = 0;  // sessions that queue at least one turn
  std::size_t turns = 0;       // turns queued
  std::size_t failed = 0;      // sessions whose reading fails
};

struct PastSessions {
  std::array<PastSessionCounts, 4> agents;  // in table order: claude, codex, opencode, cursor
  std::filesystem::path claude_transcript;  // the main Claude Code session
  std::filesystem::path codex_rollout;      // the current Codex session
  std::filesystem::path codex_archived;     // the archived one
  std::string codex_session_id;

  std::size_t listed() const;
  std::size_t turns() const;
};

// Fills `home` as HOME with XDG_CONFIG_HOME = home/.config and XDG_DATA_HOME = home/.local/share.
// Times against `now`: Claude Code and OpenCode in the last 8 hours, the current Codex session in
// the last 24 hours, the archived Codex session and Cursor's more than 30 days back. Every agent's
// configuration folder exists, so each is found on this computer.
PastSessions fill_past_sessions(const std::filesystem::path& home, base::Timestamp now);

}  // namespace torvel::test
