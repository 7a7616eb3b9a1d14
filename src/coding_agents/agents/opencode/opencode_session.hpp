#pragma once
// One OpenCode report into one captured session: messages ordered by creation time, grouped
// into turns by the user message each answer names, completed turns only.

#include <string_view>
#include <vector>

#include "coding_agents/agents/opencode/opencode_records.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::opencode {

// Errors: the payload error and the session-message error of the records reader.
CapturedSession parse_opencode_session(std::string_view report);

// The same for a report already held as values (the store import builds one).
CapturedSession opencode_session_from_payload(HookPayload payload);

// The completed turns of messages already in creation order, added to `session`; the tool
// parts' states move into the calls.
void add_opencode_turns(CapturedSession& session, std::vector<Message> messages);

// A token count as OpenCode stores it (a double) as a counter: the fraction dropped, negative or
// NaN 0, saturated at the largest counter.
std::uint64_t opencode_token_count(double value);

}  // namespace torvel::coding_agents::agents::opencode
