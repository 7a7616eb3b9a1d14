#pragma once
// The import of one past session into the queue: read by its agent's reader, captured quietly.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents {

// Quiet captures of an import may wait this long for a session's lock.
inline constexpr auto kImportCaptureTime = std::chrono::seconds(9);

// What the import of one session put into the queue: the ids of the events whose records reached
// it, and why it stopped short when it did. A commit that failed midway leaves the records it
// named before the failure queued; the session is then imported again by a later run.
struct SessionImport {
  std::vector<std::string> queued;
  std::optional<std::string> failure;
};

// A session given as hook-style payload text: Claude Code through its transcript readers (the
// main transcript, or the subagent transcript the payload names) without waiting for an
// unfinished turn; the other agents through their hook readers. Reader and capture errors pass
// through; a failed commit is returned with what reached the queue before it.
SessionImport import_session_payload(AgentKind kind, std::string_view payload);

// Makes what a session's capture wrote durable; a failure is returned, not thrown.
using SessionCommit = std::function<SessionImport()>;
// Captures a session read before: builds and writes its records, and returns their commit.
using SessionCapture = std::function<SessionCommit()>;

// The first step of `import_session_payload` for a Claude Code payload: reads the session on
// this thread and returns its capture; the capture and its commit may each run on another.
SessionCapture read_claude_payload(std::string_view payload);

// A session read by `load`, the reader the listing handed over.
SessionImport import_loaded_session(AgentKind kind, const std::function<CapturedSession()>& load);

}  // namespace torvel::coding_agents
