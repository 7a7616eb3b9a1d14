#pragma once
// One OpenCode report into one captured session: messages ordered by creation time, grouped
// into turns by the user message each answer names, completed turns only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "coding_agents/agents/opencode/opencode_records.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::opencode {

// Errors: the payload error and the session-message error of the records reader.
// `readable_after`: bytes after the report that may be read, which spares a copy of a long one.
// Turns `captured` names may come without the states of their tool calls.
CapturedSession parse_opencode_session(std::string_view report, std::size_t readable_after = 0,
                                       const CapturedTurns& captured = {});

// The same for a report already held as values (the store import builds one).
CapturedSession opencode_session_from_payload(HookPayload payload);

// The completed turns of messages already in creation order, added to `session`; the tool
// parts' states move into the calls.
void add_opencode_turns(CapturedSession& session, std::vector<Message> messages);

// Whether a message is a copy that a fork made of its parent's: created before its session.
bool copied_by_fork(std::optional<std::int64_t> message_created, std::optional<std::int64_t> session_created);

// A token count as OpenCode stores it (a double) as a counter: the fraction dropped, negative or
// NaN 0, saturated at the largest counter.
std::uint64_t opencode_token_count(double value);

}  // namespace torvel::coding_agents::agents::opencode
