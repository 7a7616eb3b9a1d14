#pragma once
// What every coding-agent reader hands to capture, and what a capture reports back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents {

// One turn as a reader sees it, finished or not.
struct CapturedTurn {
  std::string id;
  std::string prompt;  // may be empty
  std::vector<CodingAgentLlmCall> llm_calls;
  std::vector<CodingAgentToolCall> tool_calls;
  std::optional<std::string> response;  // absent while the turn is still running
  Timestamp started_at;
  Timestamp ended_at;

  // Completed turns (a response and at least one model call) are the only ones captured.
  bool completed() const { return response.has_value() && !llm_calls.empty(); }
  bool operator==(const CapturedTurn&) const = default;
};

// One session read by a reader; built in memory, never stored.
struct CapturedSession {
  std::string session_id;  // the agent's own id; becomes session.source_id
  std::vector<CapturedTurn> turns;
  std::optional<std::string> title;
  std::optional<CodingAgentSessionParent> parent;
  bool operator==(const CapturedSession&) const = default;
};

// Tells, by session and turn id, the turns a capture has already taken: a reading leaves out the
// inputs and results of their tool calls (nothing queues them again). Captures only ever add to what they
// have taken, so an answer read before a capture still holds during it. Empty: nothing is left out.
using CapturedTurns = std::function<bool(std::string_view session_id, std::string_view turn_id)>;

struct CaptureOutcome {
  std::vector<std::string> queued;  // event ids written into the queue, in order
  std::uint64_t new_turns = 0;      // completed turns not yet captured when the capture began
  std::uint64_t quarantined = 0;    // turns whose event failed validation
};

}  // namespace torvel::coding_agents
