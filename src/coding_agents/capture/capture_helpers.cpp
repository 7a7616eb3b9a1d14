/*
 * Turns what agent hooks report about tool calls and models into the statuses, error texts, times
 * and provider names that events carry. A starting call passes the id check in `upsert_tool_call`,
 * then `start_tool_call_record` finds or appends its record by id; `codex_tool_calls_to_event`
 * copies such records into events. `classify_tool_status` and the two provider functions are
 * ordered tests where the first match wins, so moving a test changes results. The records belong
 * to the caller.
 */
#include "coding_agents/capture/capture_helpers.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/events/text_checks.hpp"

namespace torvel::coding_agents {
namespace {

// The pointer looks into `object` and lives no longer than it. A member holding JSON null is still
// found; only a missing key gives nullptr.
const JsonValue* member(const JsonValue& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool flag(const JsonValue& object, std::string_view name) {
  const JsonValue* v = member(object, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A JSON integer that fits a signed 64-bit number; fractions and larger numbers do not.
std::optional<std::int64_t> as_i64(const JsonValue& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // The range test must come before the cast, which would turn 9223372036854775808 into a
    // negative number.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Whole milliseconds from `start` to `end`, truncated; 0 when `end` lies before `start`.
std::uint64_t whole_millis_between(const Timestamp& start, const Timestamp& end) {
  if (end < start) return 0;
  std::int64_t secs = end.seconds - start.seconds;
  std::int64_t nanos = static_cast<std::int64_t>(end.nanos) - static_cast<std::int64_t>(start.nanos);
  // Borrows a second when the fraction runs backwards: 10.9 s to 12.1 s gives 2 s and -800,000,000
  // ns, then 1 s and 200,000,000 ns, so 1200 ms.
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  return static_cast<std::uint64_t>(secs) * 1000 + static_cast<std::uint64_t>(nanos / 1'000'000);
}

// Names the open states, so a status added to the enum counts as final until it is listed here.
bool is_final(ToolCallStatus s) {
  return s != ToolCallStatus::Pending && s != ToolCallStatus::Running && s != ToolCallStatus::Unknown;
}

}  // namespace

std::optional<std::string> non_blank_text(std::string_view text) {
  const std::string_view t = trim_text(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return non_blank_text(std::string_view(*text));
}

std::string json_value_text(const JsonValue& value) {
  if (value.is_string()) return value.get<std::string>();
  return base::to_compact_json(value);
}

std::string exit_code_error_text(const std::optional<std::string>& error, std::int64_t code) {
  if (error) return *error;
  return fmt::format("tool exited with code {}", code);
}

// A separate `error` settles the outcome as Failed whatever `result` says. Otherwise denial,
// timeout and cancellation are tested before the exit code, so a result with status "Timeout" and
// exit code 1 is TimedOut, not Failed.
ToolOutcome classify_tool_status(const std::optional<JsonValue>& result, const std::optional<JsonValue>& error) {
  if (error) return {ToolCallStatus::Failed, json_value_text(*error)};
  if (!result || !result->is_object()) return {ToolCallStatus::Unknown, std::nullopt};
  const JsonValue& r = *result;

  std::string status;
  if (const JsonValue* s = member(r, "status"); s && s->is_string()) {
    status = base::ascii_lower(s->get_ref<const std::string&>());
  }
  std::optional<std::string> err;
  // `error` is read only when the key `error_message` is missing; a null under the key found
  // leaves no error text.
  const JsonValue* e = member(r, "error_message");
  if (e == nullptr) e = member(r, "error");
  if (e != nullptr && !e->is_null()) err = json_value_text(*e);

  if (flag(r, "denied") || contains(status, "denied") || contains(status, "permission")) {
    return {ToolCallStatus::Denied, err};
  }
  if (flag(r, "timed_out") || contains(status, "timeout")) return {ToolCallStatus::TimedOut, err};
  if (flag(r, "cancelled") || contains(status, "cancel")) return {ToolCallStatus::Cancelled, err};

  const JsonValue* code = member(r, "exit_code");
  if (code == nullptr) code = member(r, "exitCode");
  if (code != nullptr) {
    // An integer exit code outranks error text and status words: 0 with an error text is Succeeded
    // and keeps that text. A code that is no 64-bit integer, such as "1" or 1.5, falls through to
    // the tests below.
    if (auto c = as_i64(*code)) {
      if (*c != 0) return {ToolCallStatus::Failed, exit_code_error_text(err, *c)};
      return {ToolCallStatus::Succeeded, err};
    }
  }
  if (err) return {ToolCallStatus::Failed, err};
  if (status == "error" || status == "failed") return {ToolCallStatus::Failed, std::nullopt};
  if (flag(r, "success") || flag(r, "ok") || status == "succeeded" || status == "completed" || status == "success") {
    return {ToolCallStatus::Succeeded, std::nullopt};
  }
  return {ToolCallStatus::Unknown, std::nullopt};
}

ToolCallRecord* find_tool_call_record(std::vector<ToolCallRecord>& records, std::string_view id) {
  for (auto& r : records) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const ToolCallRecord* find_tool_call_record(const std::vector<ToolCallRecord>& records, std::string_view id) {
  for (const auto& r : records) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::string text_or_unknown(const std::optional<std::string>& text) { return text ? *text : "unknown"; }

std::vector<CodingAgentToolCall> codex_tool_calls_to_event(const std::vector<ToolCallRecord>& records) {
  std::vector<CodingAgentToolCall> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    CodingAgentToolCall t;
    t.id = r.id;
    t.name = r.name;
    t.kind = "tool";
    t.status = r.status;
    t.arguments = r.arguments;
    t.output = r.output;
    t.error = r.error;
    t.started_at = r.started_at;
    t.ended_at = r.ended_at;
    if (r.started_at && r.ended_at) t.duration_ms = whole_millis_between(*r.started_at, *r.ended_at);
    t.association = ToolCallAssociation::Turn;
    t.timestamp_quality = TimestampQuality::Receipt;
    out.push_back(std::move(t));
  }
  return out;
}

void start_tool_call_record(std::vector<ToolCallRecord>& records, std::string_view id,
                            const std::optional<std::string>& name, const std::optional<JsonValue>& input,
                            const Timestamp& time) {
  if (ToolCallRecord* r = find_tool_call_record(records, id)) {
    if (name) r->name = *name;
    if (input) r->arguments = input;
    if (!r->started_at) r->started_at = time;
    // A start may be reported after the end; a Failed call then stays Failed, while Pending and
    // Unknown become Running.
    if (!is_final(r->status)) r->status = ToolCallStatus::Running;
    return;
  }
  ToolCallRecord r;
  r.id = std::string(id);
  r.name = name.value_or("unknown");
  r.arguments = input;
  r.started_at = time;
  r.status = ToolCallStatus::Running;
  records.push_back(std::move(r));
}

// A missing or blank id is dropped silently, since without one a later report could not be matched
// to the record.
void upsert_tool_call(cursor::PendingTurn& turn, const cursor::HookPayload& payload, const Timestamp& time) {
  if (!payload.tool_use_id) return;
  const std::string_view id = trim_text(*payload.tool_use_id);
  if (id.empty()) return;
  start_tool_call_record(turn.tool_calls, id, payload.tool_name, payload.tool_input, time);
}

// An exact, case-sensitive `provider` outranks the model's name, so "amazon-bedrock" with a claude
// model gives "aws-bedrock". Other providers are ignored, and a model with neither known prefix
// falls back to "openai".
std::string normalize_provider(std::string_view model, const std::optional<std::string>& provider) {
  if (provider == "openai") return "openai";
  if (provider == "amazon-bedrock") return "aws-bedrock";
  const std::string m = base::ascii_lower(model);
  if (m.starts_with("claude")) return "anthropic";
  if (m.starts_with("gemini")) return "google";
  return "openai";
}

std::string provider_for_model(std::string_view model) {
  const std::string m = base::ascii_lower(model);
  if (contains(m, "claude")) return "anthropic";
  if (contains(m, "gpt")) return "openai";
  // Needs more than a leading "o": "o3-mini" passes by its digit, while "opus" does not and ends
  // as "unknown". The size test guards m[1].
  if (m == "o" || m.starts_with("o-") || (m.size() >= 2 && m[0] == 'o' && m[1] >= '0' && m[1] <= '9')) {
    return "openai";
  }
  if (contains(m, "openai")) return "openai";
  if (contains(m, "gemini")) return "google";
  return "unknown";
}

}  // namespace torvel::coding_agents
