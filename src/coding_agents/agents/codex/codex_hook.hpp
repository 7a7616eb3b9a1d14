#pragma once
// Codex reports a turn one hook event at a time (UserPromptSubmit, PreToolUse, PostToolUse,
// Stop), one `agents report` process each. The turn assembled so far lives in the pending-turn
// store; the call that finds it complete returns it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "coding_agents/agents/codex/codex_rollout.hpp"
#include "coding_agents/capture/reader_records.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::codex {

// The hook's standard input: an object, or an array of the twelve values in this order.
struct HookPayload {
  std::string session_id;
  std::string turn_id;
  std::string hook_event_name;
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> transcript_path;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> tool_name;      // also accepted as `name`
  std::optional<JsonValue> tool_input;       // also accepted as `input`
  std::optional<JsonValue> tool_response;    // also accepted as `response`
  std::optional<JsonValue> error;
};

// Throws "Codex hook payload is not expected JSON; got: {first 200 characters}" over the
// parser's error.
HookPayload parse_codex_hook_payload(std::string_view text);

// The turn assembled so far.
struct PendingTurn {
  std::optional<std::string> prompt;
  std::optional<std::string> response;
  std::optional<std::string> model;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  std::optional<TokenUsage> usage_at_start;
  std::optional<TokenUsage> usage_at_end;
  std::vector<ToolCallRecord> tool_calls;  // in order of first appearance
  bool operator==(const PendingTurn&) const = default;
};

// Compact JSON, all eight keys in order, null for absent values.
std::string write_pending_turn_json(const PendingTurn& turn);
// Every key optional, other keys ignored. Throws base::Error when the text is not such a record.
PendingTurn pending_turn_from_json(std::string_view text);

// One hook event: the session with the turn when the event completes it (or finds it complete),
// else the session without turns. `clock` gives the one time the call records.
CapturedSession capture_codex_hook(std::string_view payload, const base::Clock& clock = base::system_clock());

}  // namespace torvel::coding_agents::agents::codex
