#pragma once
// Cursor reports a generation (one prompt and the agent's work on it) one hook event at a time,
// one `agents report` process each. The generation assembled so far lives in the pending-turn
// store; a call that finds it complete returns its turn, with the chat's parent when Cursor's
// own stores name one.

#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "coding_agents/capture/reader_records.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::cursor {

using coding_agents::cursor::HookPayload;
using coding_agents::cursor::PendingTurn;

// One JSON object, white space around it allowed. Throws the parser's error.
HookPayload parse_cursor_hook_payload(std::string_view text);

// Compact JSON, all eleven keys in order, null for absent values.
std::string write_cursor_pending_turn_json(const PendingTurn& turn);
// Every key optional, other keys ignored. Throws base::Error when the text is not such a record.
PendingTurn cursor_pending_turn_from_json(std::string_view text);

// A tool call has finished (`failure`: Cursor reported it as failed).
void apply_cursor_post_tool_use(PendingTurn& turn, const HookPayload& payload, const Timestamp& time, bool failure);

std::vector<CodingAgentToolCall> cursor_tool_calls_to_event(const std::vector<ToolCallRecord>& records);

// One hook event. Errors: "Cursor hook payload is not expected JSON; got: {first 200
// characters}", the store's errors, "failed to read {file}" / "failed to parse {file}" for a
// damaged pending file (left as it is). `clock` gives the one time the call records.
CapturedSession capture_cursor_hook(std::string_view payload, const base::Clock& clock = base::system_clock());

}  // namespace torvel::coding_agents::agents::cursor
