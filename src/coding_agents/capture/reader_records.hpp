#pragma once
// Records that the Codex and Cursor hook readers keep between hook runs, shared with the
// capture helpers so that neither side has to include the other.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coding_agents/events/event.hpp"

namespace torvel::coding_agents {

// A tool call kept in a pending turn. Codex records never carry `duration_ms` (its files
// have no such key); Cursor records do.
struct ToolCallRecord {
  std::string id;
  std::string name;
  std::optional<JsonValue> arguments;
  std::optional<JsonValue> output;
  std::optional<std::string> error;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  std::optional<std::uint64_t> duration_ms;
  ToolCallStatus status = ToolCallStatus::Pending;
  bool operator==(const ToolCallRecord&) const = default;
};

namespace cursor {

// One hook event from Cursor. Aliased keys (`name`/`tool_name`, `input`/`tool_input`,
// `output`/`tool_output`) fill the same field.
struct HookPayload {
  std::string conversation_id;
  std::string generation_id;
  std::string hook_event_name;
  std::optional<std::string> prompt;
  std::optional<std::string> text;
  std::optional<std::string> model_id;
  std::optional<std::string> model;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::string> status;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> tool_name;  // JSON key `name`, also accepted as `tool_name`
  std::optional<JsonValue> tool_input;   // JSON key `input`, also accepted as `tool_input`
  std::optional<JsonValue> tool_output;  // JSON key `output`, also accepted as `tool_output`
  std::optional<JsonValue> error_message;
  std::optional<JsonValue> error;
  std::optional<std::string> failure_type;
  std::optional<double> duration_ms;
  std::optional<double> duration;
  std::optional<bool> is_interrupt;
};

// The state of one generation between hook runs.
struct PendingTurn {
  std::optional<std::string> prompt;
  std::optional<std::string> response;
  std::optional<std::string> model;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  std::optional<std::string> status;
  std::vector<ToolCallRecord> tool_calls;  // in the order first reported
  bool operator==(const PendingTurn&) const = default;
};

}  // namespace cursor
}  // namespace torvel::coding_agents
