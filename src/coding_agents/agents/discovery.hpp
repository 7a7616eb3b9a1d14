#pragma once
// The past sessions of one agent on this computer, for import: a key, the last change, and what
// reads the session later (a hook-style payload for Claude Code, a one-shot loader otherwise).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents {

using Path = std::filesystem::path;

// Reads one discovered session. Called at most once, on the thread that ran the discovery: the
// loaders of one discovery share an index or a database connection.
class SessionLoader {
 public:
  explicit SessionLoader(std::function<CapturedSession()> body) : body_(std::move(body)) {}
  // Consumes the loader.
  CapturedSession operator()() {
    auto body = std::exchange(body_, nullptr);
    if (!body) throw std::logic_error("a session loader was called twice");
    return body();
  }

 private:
  std::function<CapturedSession()> body_;
};

struct DiscoveredSession {
  std::string key;  // transcript path (Claude Code, Codex), session id (OpenCode), chat or session id (Cursor)
  std::variant<std::string, SessionLoader> payload;  // Claude Code: hook payload text
  Timestamp modified;
};

// Sessions of one agent, oldest first (per source; Cursor: chats, then transcripts). Fails when
// the agent's store cannot be read: OpenCode's, Codex's state database, Cursor's editor store.
std::vector<DiscoveredSession> discover_agent_sessions(AgentKind kind);

// $CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
Path claude_home_dir();
// $CODEX_HOME when set and not empty, else ~/.codex.
Path codex_home_dir();

struct FoundTranscript {
  Timestamp modified;
  Path path;
};
// Stop payloads for main transcripts, SubagentStop payloads for `<session>/subagents/*.jsonl`.
std::vector<DiscoveredSession> claude_session_hook_payloads(const std::vector<FoundTranscript>& transcripts);

// N for an entry named "state_{N}.sqlite" (N a 32-bit unsigned number, one leading "+" allowed).
std::optional<std::pair<std::uint32_t, Path>> pick_codex_state_db(const Path& entry);

// The kinds of `kinds` that have an entry in the integration state, in order.
std::vector<AgentKind> find_agent_in_map(const std::vector<AgentKind>& kinds, const IntegrationState& state);

}  // namespace torvel::coding_agents::agents
