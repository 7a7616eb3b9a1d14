/*
 * Turns a CodingAgentEventV1 into compact JSON text and back, and checks single JSON values for
 * size and NUL characters. Writing goes through serialize_event, which emits the keys in a fixed
 * order; event_to_json_value parses that same text, so the two forms agree. Reading starts at
 * deserialize_coding_agent_event and descends through one read_json overload per struct. Both
 * directions share the text tables of the enums, but fields are listed separately, so a new field
 * has to be added to the writer and to the reader.
 */
#include "coding_agents/events/event.hpp"

#include <array>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_escape.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"

namespace torvel::coding_agents {
namespace {

// Applies to one JSON value, not to a whole event, and is inclusive: a value of exactly 1048576
// bytes still passes.
constexpr std::size_t kMaxJsonValueBytes = 1048576;

// The position of a text in these tables is the number of its enumerator, in both directions:
// "succeeded" at index 2 parses to ToolCallStatus value 2. Reordering a table or its enum alone
// would silently change the meaning of stored events.
constexpr std::array<std::string_view, 2> kPolicyTexts = {"metadata_only", "content"};
constexpr std::array<std::string_view, 8> kStatusTexts = {"pending", "running",   "succeeded", "failed",
                                                          "denied",  "timed_out", "cancelled", "unknown"};
constexpr std::array<std::string_view, 3> kAssociationTexts = {"exact", "turn", "unknown"};
constexpr std::array<std::string_view, 4> kQualityTexts = {"exact", "inferred", "receipt", "unknown"};

template <typename E, std::size_t N>
E parse_variant(std::string_view text, const std::array<std::string_view, N>& texts) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  // The message is given the whole table, so it needs no change when a variant is added.
  throw base::Error(base::unknown_variant_message(text, {texts.begin(), texts.end()}));
}

template <typename E, std::size_t N>
E read_variant_text(base::JsonView v, const std::array<std::string_view, N>& texts) {
  const JsonValue& j = v.json();
  // The type is checked first because get_ref below needs a string; a number or null is reported
  // as a wrong type, not as an unknown variant.
  if (!j.is_string()) base::throw_invalid_type(j, "a variant name");
  return parse_variant<E>(j.get_ref<const std::string&>(), texts);
}

// Bytes of a string in the compact writer's form: quotes, two-byte escapes, \u00XX for the
// other control bytes.
std::size_t quoted_length(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (std::size_t i = base::json_escape_at(s, 0); i < s.size(); i = base::json_escape_at(s, i + 1)) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    n += short_escape ? 1 : 5;
  }
  return n;
}

// Adds the compact text length of `v` to `length` without writing it; false as soon as the
// total passes `limit`.
bool compact_length_within(const JsonValue& v, std::size_t limit, std::size_t& length) {
  // `length` is a running total shared by the whole recursion, so the first caller has to start it
  // at 0. Stopping at the limit keeps a huge value from being walked to its end.
  switch (v.type()) {
    case JsonValue::value_t::string:
      length += quoted_length(v.get_ref<const std::string&>());
      break;
    case JsonValue::value_t::array: {
      // Two brackets and n - 1 commas make n + 1 bytes. [1,22] counts 3 here and 1 + 2 for its
      // elements, 6 in all.
      length += v.empty() ? 2 : 1 + v.size();  // brackets and commas
      for (const auto& e : v) {
        if (!compact_length_within(e, limit, length)) return false;
      }
      break;
    }
    case JsonValue::value_t::object: {
      length += v.empty() ? 2 : 1 + v.size();  // braces and commas
      for (const auto& [k, member] : v.items()) {
        length += quoted_length(k) + 1;  // and the colon
        // The key is checked before its member is visited, as a long key can pass the limit by
        // itself. {"a":1} counts 2 for the braces, 3 + 1 for the key and colon and 1 for the
        // number, 7 in all.
        if (length > limit || !compact_length_within(member, limit, length)) return false;
      }
      break;
    }
    default:
      length += base::to_compact_json(v).size();  // numbers, booleans, null: short
      break;
  }
  return length <= limit;
}

bool string_has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A template because the ordered and the plain JSON types both need it. It looks at string values
// at any depth and stops at the first NUL; object keys are not examined.
template <class J>
bool has_nul_in(const J& value) {
  switch (value.type()) {
    case base::Json::value_t::string:
      return string_has_nul(value.template get_ref<const std::string&>());
    case base::Json::value_t::array:
    case base::Json::value_t::object:
      for (const auto& v : value) {
        if (has_nul_in(v)) return true;
      }
      return false;
    default:
      return false;
  }
}

using base::JsonWriter;

void write_time(JsonWriter& w, std::string_view k, const Timestamp& t) { w.field(k, base::format_rfc3339_z(t)); }
// An absent time writes no key at all, which the reader's opt fields accept.
void write_time(JsonWriter& w, std::string_view k, const std::optional<Timestamp>& t) {
  if (t) write_time(w, k, *t);
}

void write_llm_call(JsonWriter& w, const CodingAgentLlmCall& c) {
  w.begin_object();
  w.field("id", c.id).field("provider", c.provider).field("model", c.model);
  w.field("input_tokens", c.input_tokens).field("output_tokens", c.output_tokens);
  w.field("cache_read_tokens", c.cache_read_tokens).field("cache_creation_tokens", c.cache_creation_tokens);
  // The whole object is left out when there is no accounting, and read_json then leaves the field
  // unset.
  if (c.accounting) {
    const auto& a = *c.accounting;
    w.key("accounting").begin_object();
    w.field("version", a.version);
    w.field("request_id", a.request_id).field("message_id", a.message_id);
    w.field("cache_creation_5m_tokens", a.cache_creation_5m_tokens);
    w.field("cache_creation_1h_tokens", a.cache_creation_1h_tokens);
    w.field("speed", a.speed).field("service_tier", a.service_tier).field("inference_geo", a.inference_geo);
    w.field("conflicting_observations", a.conflicting_observations);
    w.end_object();
  }
  write_time(w, "started_at", c.started_at);
  write_time(w, "ended_at", c.ended_at);
  w.end_object();
}

void write_tool_call(JsonWriter& w, const CodingAgentToolCall& t) {
  w.begin_object();
  w.field("id", t.id).field("name", t.name).field("kind", t.kind);
  w.field("model_call_id", t.model_call_id);
  // Enums are written as their table texts, never as numbers, so that read_variant_text can map
  // them back.
  w.field("status", tool_call_status_text(t.status));
  w.field("arguments", t.arguments).field("output", t.output);
  w.field("raw", t.raw).field("error", t.error);
  write_time(w, "started_at", t.started_at);
  write_time(w, "ended_at", t.ended_at);
  w.field("duration_ms", t.duration_ms);
  w.field("association", association_text(t.association));
  w.field("timestamp_quality", timestamp_quality_text(t.timestamp_quality));
  w.end_object();
}

}  // namespace

// at() throws std::out_of_range for a value outside the table where plain indexing would read past
// its end. The three functions below do the same.
std::string_view capture_policy_text(CapturePolicy v) { return kPolicyTexts.at(static_cast<std::size_t>(v)); }
std::string_view tool_call_status_text(ToolCallStatus v) { return kStatusTexts.at(static_cast<std::size_t>(v)); }
std::string_view association_text(ToolCallAssociation v) {
  return kAssociationTexts.at(static_cast<std::size_t>(v));
}
std::string_view timestamp_quality_text(TimestampQuality v) {
  return kQualityTexts.at(static_cast<std::size_t>(v));
}

ToolCallStatus parse_tool_call_status(std::string_view text) {
  return parse_variant<ToolCallStatus>(text, kStatusTexts);
}

// The order of the calls is the order of the keys in the text, and each begin needs its matching
// end before the next sibling key is written. The readers fetch fields by name and do not depend
// on this order.
void serialize_event(const CodingAgentEventV1& e, std::string& out) {
  JsonWriter w(out);
  w.begin_object();
  w.field("version", e.version).field("event_id", e.event_id);
  write_time(w, "captured_at", e.captured_at);
  w.key("source").begin_object();
  w.field("agent_id", e.source.agent_id).field("agent_name", e.source.agent_name);
  w.end_object();
  w.key("session").begin_object();
  w.field("id", e.session.id).field("source_id", e.session.source_id).field("title", e.session.title);
  if (const auto& p = e.session.parent) {
    w.key("parent").begin_object();
    w.field("source_id", p->source_id).field("tool_call_id", p->tool_call_id).field("agent_type", p->agent_type);
    w.end_object();
  }
  w.end_object();
  w.key("turn").begin_object();
  w.field("id", e.turn.id).field("prompt", e.turn.prompt).field("response", e.turn.response);
  write_time(w, "started_at", e.turn.started_at);
  write_time(w, "ended_at", e.turn.ended_at);
  w.key("llm_calls").begin_array();
  for (const auto& c : e.turn.llm_calls) write_llm_call(w, c);
  w.end_array();
  w.key("tool_calls").begin_array();
  for (const auto& t : e.turn.tool_calls) write_tool_call(w, t);
  w.end_array();
  w.end_object();
  w.field("capture_policy", capture_policy_text(e.capture_policy));
  w.end_object();
}

std::string serialize_event(const CodingAgentEventV1& event) {
  std::string out;
  serialize_event(event, out);
  return out;
}

}  // namespace torvel::coding_agents

namespace torvel::coding_agents {

// JSON null and an absent value become the same thing here; false, 0 and "" are real values and
// are kept.
std::optional<JsonValue> deserialize_optional_json_value(base::JsonView value) {
  if (value.json().is_null()) return std::nullopt;
  return value.json();
}

ToolCallStatus deserialize_tool_call_status(base::JsonView value) {
  return read_variant_text<ToolCallStatus>(value, kStatusTexts);
}

// The type_identity argument carries no data. It selects the overload, since functions cannot be
// overloaded on their return type alone. In each overload r.finish() follows the last field, so a
// new field has to be read before it.
CodingAgentSource read_json(base::JsonView v, std::type_identity<CodingAgentSource>) {
  base::ObjectReader r(v, "struct CodingAgentSource");
  CodingAgentSource s;
  s.agent_id = r.req<std::string>("agent_id");
  s.agent_name = r.req<std::string>("agent_name");
  r.finish();
  return s;
}

CodingAgentSessionParent read_json(base::JsonView v, std::type_identity<CodingAgentSessionParent>) {
  base::ObjectReader r(v, "struct CodingAgentSessionParent");
  CodingAgentSessionParent p;
  p.source_id = r.req<std::string>("source_id");
  p.tool_call_id = r.opt<std::string>("tool_call_id");
  p.agent_type = r.opt<std::string>("agent_type");
  r.finish();
  return p;
}

CodingAgentSession read_json(base::JsonView v, std::type_identity<CodingAgentSession>) {
  base::ObjectReader r(v, "struct CodingAgentSession");
  CodingAgentSession s;
  s.id = r.req<std::string>("id");
  s.source_id = r.req<std::string>("source_id");
  s.title = r.opt<std::string>("title");
  s.parent = r.opt<CodingAgentSessionParent>("parent");
  r.finish();
  return s;
}

CodingAgentCallAccounting read_json(base::JsonView v, std::type_identity<CodingAgentCallAccounting>) {
  base::ObjectReader r(v, "struct CodingAgentCallAccounting");
  CodingAgentCallAccounting a;
  a.version = r.req<std::uint32_t>("version");
  a.request_id = r.opt<std::string>("request_id");
  a.message_id = r.opt<std::string>("message_id");
  a.cache_creation_5m_tokens = r.opt<std::uint64_t>("cache_creation_5m_tokens");
  a.cache_creation_1h_tokens = r.opt<std::uint64_t>("cache_creation_1h_tokens");
  a.speed = r.opt<std::string>("speed");
  a.service_tier = r.opt<std::string>("service_tier");
  a.inference_geo = r.opt<std::string>("inference_geo");
  // This flag may be missing, in which case it is false; only `version` is required in this
  // object.
  a.conflicting_observations = r.or_default<bool>("conflicting_observations", false);
  r.finish();
  return a;
}

CodingAgentLlmCall read_json(base::JsonView v, std::type_identity<CodingAgentLlmCall>) {
  base::ObjectReader r(v, "struct CodingAgentLlmCall");
  CodingAgentLlmCall c;
  c.id = r.req<std::string>("id");
  c.provider = r.req<std::string>("provider");
  c.model = r.req<std::string>("model");
  // The four token counts are required, so a call without one is rejected instead of being counted
  // as zero.
  c.input_tokens = r.req<std::uint64_t>("input_tokens");
  c.output_tokens = r.req<std::uint64_t>("output_tokens");
  c.cache_read_tokens = r.req<std::uint64_t>("cache_read_tokens");
  c.cache_creation_tokens = r.req<std::uint64_t>("cache_creation_tokens");
  c.accounting = r.opt<CodingAgentCallAccounting>("accounting");
  c.started_at = r.req<Timestamp>("started_at");
  c.ended_at = r.req<Timestamp>("ended_at");
  r.finish();
  return c;
}

CodingAgentToolCall read_json(base::JsonView v, std::type_identity<CodingAgentToolCall>) {
  base::ObjectReader r(v, "struct CodingAgentToolCall");
  CodingAgentToolCall t;
  t.id = r.req<std::string>("id");
  t.name = r.req<std::string>("name");
  t.kind = r.req<std::string>("kind");
  t.model_call_id = r.opt<std::string>("model_call_id");
  // Passing a reader function lets the field be read through its text table; the two lambdas below
  // do this for their own enums. These three fields are required, while the times and the duration
  // are optional.
  t.status = r.req("status", deserialize_tool_call_status);
  t.arguments = r.opt<JsonValue>("arguments");
  t.output = r.opt<JsonValue>("output");
  t.raw = r.opt<std::string>("raw");
  t.error = r.opt<std::string>("error");
  t.started_at = r.opt<Timestamp>("started_at");
  t.ended_at = r.opt<Timestamp>("ended_at");
  t.duration_ms = r.opt<std::uint64_t>("duration_ms");
  t.association = r.req("association", [](base::JsonView f) {
    return read_variant_text<ToolCallAssociation>(f, kAssociationTexts);
  });
  t.timestamp_quality = r.req("timestamp_quality", [](base::JsonView f) {
    return read_variant_text<TimestampQuality>(f, kQualityTexts);
  });
  r.finish();
  return t;
}

CodingAgentTurn read_json(base::JsonView v, std::type_identity<CodingAgentTurn>) {
  base::ObjectReader r(v, "struct CodingAgentTurn");
  CodingAgentTurn t;
  t.id = r.req<std::string>("id");
  t.prompt = r.opt<std::string>("prompt");
  t.response = r.opt<std::string>("response");
  t.started_at = r.req<Timestamp>("started_at");
  t.ended_at = r.req<Timestamp>("ended_at");
  // llm_calls has to be present, but tool_calls may be missing.
  t.llm_calls = r.req<std::vector<CodingAgentLlmCall>>("llm_calls");
  t.tool_calls = r.or_default<std::vector<CodingAgentToolCall>>("tool_calls");
  r.finish();
  return t;
}

CodingAgentEventV1 read_json(base::JsonView v, std::type_identity<CodingAgentEventV1>) {
  base::ObjectReader r(v, "struct CodingAgentEventV1");
  CodingAgentEventV1 e;
  // The number is stored as read; this function does not compare it with a supported version.
  e.version = r.req<std::uint32_t>("version");
  e.event_id = r.req<std::string>("event_id");
  e.captured_at = r.req<Timestamp>("captured_at");
  e.source = r.req<CodingAgentSource>("source");
  e.session = r.req<CodingAgentSession>("session");
  e.turn = r.req<CodingAgentTurn>("turn");
  e.capture_policy = r.req("capture_policy", [](base::JsonView f) {
    return read_variant_text<CapturePolicy>(f, kPolicyTexts);
  });
  r.finish();
  return e;
}

CodingAgentEventV1 deserialize_coding_agent_event(base::JsonView value) {
  return read_json(value, std::type_identity<CodingAgentEventV1>{});
}

// Going through the text gives the value the same keys, in the same order, as the serialized
// event, with absent parts left out in the same way. Any standard exception on the way, such as
// out_of_range from an enum value without a text, comes out as one base::Error.
base::OrderedJson event_to_json_value(const CodingAgentEventV1& event) {
  try {
    return base::OrderedJson::parse(serialize_event(event));
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("coding-agent event could not be serialized: {}", base::format_exception(e)));
  }
}

bool json_value_has_nul(const base::OrderedJson& value) { return has_nul_in(value); }
bool json_value_has_nul(const JsonValue& value) { return has_nul_in(value); }

// An absent value is never too large. The length is measured without building the text of the
// whole value, so a large one costs no second copy.
bool json_value_too_large(const std::optional<JsonValue>& value) {
  if (!value) return false;
  try {
    std::size_t length = 0;
    return !compact_length_within(*value, kMaxJsonValueBytes, length);
  } catch (const base::Error&) {
    return false;  // a value that cannot be written is not "too large"; validation reports it later
  }
}

std::string cache_ttl_overflow_error() { return "cache creation TTL counts overflow"; }

}  // namespace torvel::coding_agents
