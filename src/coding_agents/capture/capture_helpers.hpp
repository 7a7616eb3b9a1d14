#pragma once
// Small decisions that every coding-agent reader makes the same way: given texts, tool
// outcomes, providers of models, and the tool calls of turns still being assembled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agents/events/event.hpp"
#include "coding_agents/capture/reader_records.hpp"

namespace torvel::coding_agents {

// The text trimmed of Unicode white space, or nothing when it is absent or blank.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);
std::optional<std::string> non_blank_text(std::string_view text);

struct ToolOutcome {
  ToolCallStatus status = ToolCallStatus::Unknown;
  std::optional<std::string> error;
  bool operator==(const ToolOutcome&) const = default;
};

ToolOutcome classify_tool_status(const std::optional<JsonValue>& result, const std::optional<JsonValue>& error);

// A string's own characters; any other value as its compact JSON text.
std::string json_value_text(const JsonValue& value);

// The error text when present, else "tool exited with code {}".
std::string exit_code_error_text(const std::optional<std::string>& error, std::int64_t code);

// The first record whose id equals `id` byte for byte.
ToolCallRecord* find_tool_call_record(std::vector<ToolCallRecord>& records, std::string_view id);
const ToolCallRecord* find_tool_call_record(const std::vector<ToolCallRecord>& records, std::string_view id);

// The text, or "unknown" when absent (an empty text stays empty).
std::string text_or_unknown(const std::optional<std::string>& text);

std::vector<CodingAgentToolCall> codex_tool_calls_to_event(const std::vector<ToolCallRecord>& records);

// A tool call about to start (`id` already trimmed and not empty): the first record with that
// id takes the name and arguments given, its start when it has none, and "running" unless it
// has already ended as succeeded, failed, denied, timed_out or cancelled; without such a record,
// one is appended (named "unknown" when no name is given).
void start_tool_call_record(std::vector<ToolCallRecord>& records, std::string_view id,
                            const std::optional<std::string>& name, const std::optional<JsonValue>& input,
                            const Timestamp& time);

// Cursor reports that a tool call is about to start.
void upsert_tool_call(cursor::PendingTurn& turn, const cursor::HookPayload& payload, const Timestamp& time);

// Provider of a Codex model call: "openai", "aws-bedrock", "anthropic" or "google".
std::string normalize_provider(std::string_view model, const std::optional<std::string>& provider);

// Provider of a Cursor model call: "anthropic", "openai", "google" or "unknown".
std::string provider_for_model(std::string_view model);

}  // namespace torvel::coding_agents
