#pragma once
// The versioned record of one captured coding-agent turn, its parts, and its JSON form.
// Field order is the JSON key order: serialisers walk the fields top to bottom.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"

namespace torvel::coding_agents {

using Timestamp = base::Timestamp;
// A JSON value that an event carries as-is (tool arguments and output). Objects keep their
// members sorted by name in byte order, which is the order the compact writer emits.
using JsonValue = base::Json;

enum class CapturePolicy : std::uint8_t { MetadataOnly = 0, Content = 1 };

enum class ToolCallStatus : std::uint8_t {
  Pending = 0,
  Running = 1,
  Succeeded = 2,
  Failed = 3,
  Denied = 4,
  TimedOut = 5,
  Cancelled = 6,
  Unknown = 7,
};

enum class ToolCallAssociation : std::uint8_t { Exact = 0, Turn = 1, Unknown = 2 };

enum class TimestampQuality : std::uint8_t { Exact = 0, Inferred = 1, Receipt = 2, Unknown = 3 };

struct CodingAgentSource {
  std::string agent_id;
  std::string agent_name;
  bool operator==(const CodingAgentSource&) const = default;
};

struct CodingAgentSessionParent {
  std::string source_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> agent_type;
  bool operator==(const CodingAgentSessionParent&) const = default;
};

struct CodingAgentSession {
  std::string id;
  std::string source_id;
  std::optional<std::string> title;
  std::optional<CodingAgentSessionParent> parent;
  bool operator==(const CodingAgentSession&) const = default;
};

struct CodingAgentCallAccounting {
  std::uint32_t version = 2;
  std::optional<std::string> request_id;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> cache_creation_5m_tokens;
  std::optional<std::uint64_t> cache_creation_1h_tokens;
  std::optional<std::string> speed;
  std::optional<std::string> service_tier;
  std::optional<std::string> inference_geo;
  bool conflicting_observations = false;
  bool operator==(const CodingAgentCallAccounting&) const = default;
};

struct CodingAgentLlmCall {
  std::string id;
  std::string provider;
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::optional<CodingAgentCallAccounting> accounting;
  Timestamp started_at;
  Timestamp ended_at;
  bool operator==(const CodingAgentLlmCall&) const = default;
};

struct CodingAgentToolCall {
  std::string id;
  std::string name;
  std::string kind = "tool";
  std::optional<std::string> model_call_id;
  ToolCallStatus status = ToolCallStatus::Unknown;
  std::optional<JsonValue> arguments;  // tool content
  std::optional<JsonValue> output;     // tool content
  std::optional<std::string> raw;      // tool content
  std::optional<std::string> error;    // tool content
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  std::optional<std::uint64_t> duration_ms;
  ToolCallAssociation association = ToolCallAssociation::Unknown;
  TimestampQuality timestamp_quality = TimestampQuality::Unknown;
  bool operator==(const CodingAgentToolCall&) const = default;
};

struct CodingAgentTurn {
  std::string id;
  std::optional<std::string> prompt;
  std::optional<std::string> response;
  Timestamp started_at;
  Timestamp ended_at;
  std::vector<CodingAgentLlmCall> llm_calls;
  std::vector<CodingAgentToolCall> tool_calls;
  bool operator==(const CodingAgentTurn&) const = default;
};

struct CodingAgentEventV1 {
  std::uint32_t version = 1;
  std::string event_id;
  Timestamp captured_at;
  CodingAgentSource source;
  CodingAgentSession session;
  CodingAgentTurn turn;
  CapturePolicy capture_policy = CapturePolicy::MetadataOnly;
  bool operator==(const CodingAgentEventV1&) const = default;
};

// Enumeration texts: "metadata_only", "pending", "exact", ...
std::string_view capture_policy_text(CapturePolicy v);
std::string_view tool_call_status_text(ToolCallStatus v);
std::string_view association_text(ToolCallAssociation v);
std::string_view timestamp_quality_text(TimestampQuality v);

// Reads a status from its exact text; throws "unknown variant `{}`, expected ..." otherwise.
ToolCallStatus parse_tool_call_status(std::string_view text);

// Appends the event as one compact JSON object (no whitespace) to `out`.
void serialize_event(const CodingAgentEventV1& event, std::string& out);
std::string serialize_event(const CodingAgentEventV1& event);

// Reads an event from a value of a parsed document. Strict: a repeated key of a record, a missing
// required field, a wrong type or an unknown enumeration text throws base::Error; unknown members
// are skipped.
CodingAgentEventV1 deserialize_coding_agent_event(base::JsonView value);

// The event as a JSON value tree with the same keys, order and omissions as serialize_event.
// Throws base::Error "coding-agent event could not be serialized: {}" when conversion fails.
base::OrderedJson event_to_json_value(const CodingAgentEventV1& event);

// True when any string inside the value holds a NUL byte (member names are not examined).
bool json_value_has_nul(const base::OrderedJson& value);
bool json_value_has_nul(const JsonValue& value);

// True when the value is present and its compact text is longer than 1,048,576 bytes.
bool json_value_too_large(const std::optional<JsonValue>& value);

// "cache creation TTL counts overflow"
std::string cache_ttl_overflow_error();

// A JSON null reads as absent; any other value is kept as read.
std::optional<JsonValue> deserialize_optional_json_value(base::JsonView value);
ToolCallStatus deserialize_tool_call_status(base::JsonView value);

// Record readers, found by base::read_as.
CodingAgentEventV1 read_json(base::JsonView v, std::type_identity<CodingAgentEventV1>);
CodingAgentSource read_json(base::JsonView v, std::type_identity<CodingAgentSource>);
CodingAgentSession read_json(base::JsonView v, std::type_identity<CodingAgentSession>);
CodingAgentSessionParent read_json(base::JsonView v, std::type_identity<CodingAgentSessionParent>);
CodingAgentTurn read_json(base::JsonView v, std::type_identity<CodingAgentTurn>);
CodingAgentLlmCall read_json(base::JsonView v, std::type_identity<CodingAgentLlmCall>);
CodingAgentCallAccounting read_json(base::JsonView v, std::type_identity<CodingAgentCallAccounting>);
CodingAgentToolCall read_json(base::JsonView v, std::type_identity<CodingAgentToolCall>);

}  // namespace torvel::coding_agents
