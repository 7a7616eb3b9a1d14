#pragma once
// Stable identity of events, the cuts that bring raw captured values within the record's limits,
// the normalisation before validation, and validation itself: the single gate into the queue.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents {

inline constexpr std::size_t kMaxIdBytes = 512;
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxContentBytes = 1048576;
inline constexpr std::size_t kCappedJsonBytes = 524288;
inline constexpr std::size_t kMaxLlmCalls = 1000;
inline constexpr std::size_t kMaxToolCalls = 2000;

// "e8c6fef8-5fe4-4dc2-9b48-47466355ced7"
inline constexpr std::string_view kEventIdNamespace = "e8c6fef8-5fe4-4dc2-9b48-47466355ced7";

// "{agent_id}:{source_id}"
std::string stable_session_id(std::string_view agent_id, std::string_view source_id);
// The identity text "v1|{len}:{agent}|{len}:{session}|{len}:{turn}" (lengths in bytes).
std::string stable_identity_text(std::string_view agent_id, std::string_view source_id, std::string_view turn_id);
// UUID v5 of the identity text in kEventIdNamespace, lower-case hyphenated.
std::string stable_event_id(std::string_view agent_id, std::string_view source_id, std::string_view turn_id);

// At most `max_bytes` bytes; a longer text is cut at a character boundary and gets "...".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes);

// How deeply containers nest in `v` (a scalar 0, a flat array or object 1), counted no further
// than `limit` + 1.
std::size_t json_nesting_depth(const JsonValue& v, std::size_t limit);

// A value whose compact text exceeds 1 MiB becomes a string of that text cut to 512 KiB.
std::optional<JsonValue> cap_raw_json(std::optional<JsonValue> value);

std::optional<CodingAgentSessionParent> build_session_parent(std::string_view session_source_id,
                                                             std::string_view parent_source_id,
                                                             const std::optional<std::string>& tool_call_id,
                                                             const std::optional<std::string>& agent_type);

// A copy without NUL characters in strings or member names.
JsonValue strip_nul_json_value(const JsonValue& value);

std::pair<ToolCallAssociation, std::optional<std::string>> keep_known_model_call(
    ToolCallAssociation association, const std::optional<std::string>& model_call_id,
    const std::set<std::string, std::less<>>& llm_call_ids);

CodingAgentEventV1 sanitize_event(CodingAgentEventV1 event);

// Whether `validate_event` hashes the identity again to check `event_id`. `Derived` is for a
// caller that has just set `event_id` with `stable_event_id` from the event's own agent, session
// and turn ids: the hash is then known to match.
enum class EventIdCheck { Recompute, Derived };

// The message of the first failed check, or nothing when the event is valid.
std::optional<std::string> validate_event(const CodingAgentEventV1& event,
                                          EventIdCheck id_check = EventIdCheck::Recompute);

}  // namespace torvel::coding_agents
