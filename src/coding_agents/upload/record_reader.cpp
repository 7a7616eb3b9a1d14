/*
 * Turns the JSON text of a queue record into a QueueRecord by walking a simdjson document, with
 * one function for each kind of nested object. Each looks its members up by position through
 * Fields and hands them to small converters that check type and range. Whatever does not fit
 * throws Undecided from any depth; try_read_queue_record turns that into an empty result, and
 * read_queue_record then parses the same text again with parse_queue_record. The document belongs
 * to a parser kept per thread, so everything in the finished record is copied out of it.
 */
#include "coding_agents/upload/record_reader.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <simdjson.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "coding_agents/queue/queue.hpp"

namespace torvel::coding_agents {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Thrown where the general reader has to decide: it gives the error, or a result this reader
// could not be sure of.
struct Undecided {};

// Being noreturn, it can end functions such as variant and json_value, which then need no value to
// return on that path.
[[noreturn]] void undecided() { throw Undecided{}; }

// One parser per thread needs no lock and reuses its buffers from record to record. Each parse
// overwrites the document before it, so elements and string views taken from it must not outlive
// the next parse on the same thread.
simdjson::dom::parser& record_parser() {
  // The general reader refuses arrays and objects nested base::kJsonMaxDepth deep; simdjson's
  // limit is the deepest level it still reads.
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    // 64 KiB is only the starting capacity; parse() grows it for a longer text.
    if (p.allocate(64 * 1024, base::kJsonMaxDepth - 1) != simdjson::SUCCESS) {
      // parse() allocates; a failure there is an error like any other
    }
    return p;
  }();
  return parser;
}

// The members of one record object that the record has keys for, each found once.
template <std::size_t N>
class Fields {
 public:
  Fields(element value, const std::array<std::string_view, N>& keys) {
    simdjson::dom::object object;
    // Also the way out for the array form of a record, or for any nested value that should be an
    // object and is not.
    if (value.get_object().get(object)) undecided();
    for (auto member : object) {
      for (std::size_t i = 0; i < N; ++i) {
        // A key that matches none of the names falls through the loop and is ignored.
        if (member.key != keys[i]) continue;
        // A repeat counts even if the first value was null, since found_ records the key and not
        // its value.
        if (found_[i]) undecided();  // repeated
        found_[i] = true;
        values_[i] = member.value;
        break;
      }
    }
  }

  // A null is returned like any other value; the converter that receives it refuses it by its
  // type.
  element req(std::size_t i) const {
    if (!found_[i]) undecided();
    return values_[i];
  }
  // Missing or null: absent.
  const element* opt(std::size_t i) const {
    if (!found_[i] || values_[i].is_null()) return nullptr;
    // The pointer leads into this object, so it is good only while the Fields lives.
    return &values_[i];
  }
  // True for null too. Callers use it where a missing key means a default but a null has to be
  // refused, which opt() could not tell apart.
  bool has(std::size_t i) const { return found_[i]; }

 private:
  std::array<bool, N> found_{};
  // An entry means something only where found_ is true; the others are default-made elements that
  // must not be read.
  std::array<element, N> values_{};
};

std::string text(element e) {
  std::string_view s;
  if (e.get_string().get(s)) undecided();
  // The view points into the parser's buffer, so the text is copied here.
  return std::string(s);
}

std::uint64_t unsigned_number(element e, std::uint64_t max) {
  std::uint64_t n = 0;
  // Integers only, as the general reader takes them; a fraction or exponent is a float there.
  if (e.type() != element_type::INT64 && e.type() != element_type::UINT64) undecided();
  // A negative integer passes the type check above and fails here in get_uint64. With a max of
  // 4294967295, the value 4294967296 is left undecided rather than cut to 0 by the caller's cast.
  if (e.get_uint64().get(n) || n > max) undecided();
  return n;
}

bool boolean(element e) {
  bool b = false;
  if (e.get_bool().get(b)) undecided();
  return b;
}

base::Timestamp timestamp(element e) {
  std::string_view s;
  if (e.get_string().get(s)) undecided();
  auto t = base::parse_rfc3339_lenient(s);
  if (!t) undecided();
  return *t;
}

base::Uuid uuid(element e) {
  std::string_view s;
  if (e.get_string().get(s)) undecided();
  auto u = base::Uuid::parse(s);
  if (!u) undecided();
  return *u;
}

// One of an enumeration's texts, numbered 0.. in the enumeration's order.
template <class E, std::size_t N>
E variant(element e, std::string_view (*text_of)(E)) {
  std::string_view s;
  if (e.get_string().get(s)) undecided();
  for (std::size_t i = 0; i < N; ++i) {
    // N has to cover the whole enumeration: were it one short, the last text would match nothing
    // and its records would all take the slower general reader.
    if (text_of(static_cast<E>(i)) == s) return static_cast<E>(i);
  }
  undecided();
}

// The value as the general reader builds it: a repeated name keeps its last value, a
// non-negative integer is unsigned, a negative one signed, anything with a fraction or an
// exponent a float.
JsonValue json_value(element e) {
  // Each case has settled the type, which is what makes value_unsafe() valid in it. The recursion
  // follows the nesting of the text, which the parser's depth limit bounds.
  switch (e.type()) {
    case element_type::OBJECT: {
      JsonValue out = JsonValue::object();
      auto& members = *out.get_ptr<JsonValue::object_t*>();
      const simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto member : object) {
        // Unlike in Fields, a repeated name is settled here: {"a":1,"a":2} gives a = 2.
        members.insert_or_assign(std::string(member.key), json_value(member.value));
      }
      return out;
    }
    case element_type::ARRAY: {
      JsonValue out = JsonValue::array();
      auto& items = *out.get_ptr<JsonValue::array_t*>();
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (element item : array) items.push_back(json_value(item));
      return out;
    }
    case element_type::INT64: {
      const std::int64_t n = e.get_int64().value_unsafe();
      // simdjson reports every integer that fits a signed 64-bit number as INT64, so 5 arrives
      // here as well and is stored unsigned below; only -5 and the like stay signed.
      if (n < 0) return JsonValue(n);
      return JsonValue(static_cast<std::uint64_t>(n));
    }
    // Only integers from 2^63 up arrive as this type.
    case element_type::UINT64:
      return JsonValue(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      // "-0" is a signed integer there and "-0.0" a float: the text alone tells.
      if (d == 0 && std::signbit(d)) undecided();
      return JsonValue(d);
    }
    case element_type::STRING:
      return JsonValue(std::string(e.get_string().value_unsafe()));
    case element_type::BOOL:
      return JsonValue(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return JsonValue(nullptr);
  }
  undecided();
}

template <class T, class Read>
std::vector<T> sequence(element e, Read read) {
  simdjson::dom::array array;
  // An empty array is fine and gives an empty vector; null or any other type is undecided.
  if (e.get_array().get(array)) undecided();
  std::vector<T> out;
  out.reserve(array.size());
  for (element item : array) out.push_back(read(item));
  return out;
}

template <class T, class Read>
std::optional<T> optional(const element* e, Read read) {
  // Takes what Fields::opt() returns, so a missing key and a null both end up as nullopt, while a
  // present value of the wrong type still throws from read.
  if (e == nullptr) return std::nullopt;
  return read(*e);
}

std::optional<std::string> opt_text(const element* e) { return optional<std::string>(e, text); }
// Written out because unsigned_number also needs a maximum and so does not fit the one-argument
// reader that optional() calls.
std::optional<std::uint64_t> opt_u64(const element* e) {
  if (!e) return std::nullopt;
  return unsigned_number(*e, std::numeric_limits<std::uint64_t>::max());
}

// The bound that makes the casts to std::uint32_t below lossless.
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

CodingAgentCallAccounting accounting(element e) {
  static constexpr std::array<std::string_view, 9> kKeys{
      "version", "request_id", "message_id", "cache_creation_5m_tokens", "cache_creation_1h_tokens",
      "speed",   "service_tier", "inference_geo", "conflicting_observations"};
  // The numbers passed to req, opt and has are positions in kKeys, here and in the functions
  // below. Inserting or reordering a key means renumbering the reads with it.
  const Fields f(e, kKeys);
  CodingAgentCallAccounting a;
  a.version = static_cast<std::uint32_t>(unsigned_number(f.req(0), kU32));
  a.request_id = opt_text(f.opt(1));
  a.message_id = opt_text(f.opt(2));
  a.cache_creation_5m_tokens = opt_u64(f.opt(3));
  a.cache_creation_1h_tokens = opt_u64(f.opt(4));
  a.speed = opt_text(f.opt(5));
  a.service_tier = opt_text(f.opt(6));
  a.inference_geo = opt_text(f.opt(7));
  a.conflicting_observations = f.has(8) ? boolean(f.req(8)) : false;  // null is a type error
  return a;
}

CodingAgentLlmCall llm_call(element e) {
  static constexpr std::array<std::string_view, 10> kKeys{
      "id", "provider", "model", "input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens",
      "accounting", "started_at", "ended_at"};
  const Fields f(e, kKeys);
  CodingAgentLlmCall c;
  c.id = text(f.req(0));
  c.provider = text(f.req(1));
  c.model = text(f.req(2));
  c.input_tokens = unsigned_number(f.req(3), kU64);
  c.output_tokens = unsigned_number(f.req(4), kU64);
  c.cache_read_tokens = unsigned_number(f.req(5), kU64);
  c.cache_creation_tokens = unsigned_number(f.req(6), kU64);
  // A present accounting object that is itself undecided gives up the whole record; it is not
  // dropped as if it were absent.
  c.accounting = optional<CodingAgentCallAccounting>(f.opt(7), accounting);
  c.started_at = timestamp(f.req(8));
  c.ended_at = timestamp(f.req(9));
  return c;
}

CodingAgentToolCall tool_call(element e) {
  static constexpr std::array<std::string_view, 14> kKeys{
      "id",    "name",       "kind",     "model_call_id", "status",      "arguments",   "output",
      "raw",   "error",      "started_at", "ended_at",    "duration_ms", "association", "timestamp_quality"};
  const Fields f(e, kKeys);
  CodingAgentToolCall t;
  t.id = text(f.req(0));
  t.name = text(f.req(1));
  t.kind = text(f.req(2));
  t.model_call_id = opt_text(f.opt(3));
  t.status = variant<ToolCallStatus, 8>(f.req(4), tool_call_status_text);
  // A JSON null here reads as no arguments at all, because opt() treats it as absent; nulls nested
  // deeper are kept by json_value. The same goes for output.
  t.arguments = optional<JsonValue>(f.opt(5), json_value);
  t.output = optional<JsonValue>(f.opt(6), json_value);
  t.raw = opt_text(f.opt(7));
  t.error = opt_text(f.opt(8));
  t.started_at = optional<base::Timestamp>(f.opt(9), timestamp);
  t.ended_at = optional<base::Timestamp>(f.opt(10), timestamp);
  t.duration_ms = opt_u64(f.opt(11));
  t.association = variant<ToolCallAssociation, 3>(f.req(12), association_text);
  t.timestamp_quality = variant<TimestampQuality, 4>(f.req(13), timestamp_quality_text);
  return t;
}

CodingAgentTurn turn(element e) {
  static constexpr std::array<std::string_view, 7> kKeys{"id",       "prompt",    "response",  "started_at",
                                                         "ended_at", "llm_calls", "tool_calls"};
  const Fields f(e, kKeys);
  CodingAgentTurn t;
  t.id = text(f.req(0));
  t.prompt = opt_text(f.opt(1));
  t.response = opt_text(f.opt(2));
  t.started_at = timestamp(f.req(3));
  t.ended_at = timestamp(f.req(4));
  // The key is required even when there were no calls, whereas a missing tool_calls leaves that
  // list as it was constructed.
  t.llm_calls = sequence<CodingAgentLlmCall>(f.req(5), llm_call);
  if (f.has(6)) t.tool_calls = sequence<CodingAgentToolCall>(f.req(6), tool_call);  // null is a type error
  return t;
}

CodingAgentSessionParent session_parent(element e) {
  static constexpr std::array<std::string_view, 3> kKeys{"source_id", "tool_call_id", "agent_type"};
  const Fields f(e, kKeys);
  CodingAgentSessionParent p;
  p.source_id = text(f.req(0));
  p.tool_call_id = opt_text(f.opt(1));
  p.agent_type = opt_text(f.opt(2));
  return p;
}

CodingAgentSession session(element e) {
  static constexpr std::array<std::string_view, 4> kKeys{"id", "source_id", "title", "parent"};
  const Fields f(e, kKeys);
  CodingAgentSession s;
  s.id = text(f.req(0));
  s.source_id = text(f.req(1));
  s.title = opt_text(f.opt(2));
  s.parent = optional<CodingAgentSessionParent>(f.opt(3), session_parent);
  return s;
}

CodingAgentSource source(element e) {
  static constexpr std::array<std::string_view, 2> kKeys{"agent_id", "agent_name"};
  const Fields f(e, kKeys);
  // Filled by position, and both are strings: swapping the two keys would still compile and
  // exchange the values.
  return CodingAgentSource{text(f.req(0)), text(f.req(1))};
}

CodingAgentEventV1 event(element e) {
  static constexpr std::array<std::string_view, 7> kKeys{"version", "event_id", "captured_at", "source",
                                                         "session", "turn",     "capture_policy"};
  const Fields f(e, kKeys);
  CodingAgentEventV1 out;
  // Only the range is checked; the reader does not compare the number with any known version.
  out.version = static_cast<std::uint32_t>(unsigned_number(f.req(0), kU32));
  out.event_id = text(f.req(1));
  out.captured_at = timestamp(f.req(2));
  out.source = source(f.req(3));
  out.session = session(f.req(4));
  out.turn = turn(f.req(5));
  out.capture_policy = variant<CapturePolicy, 2>(f.req(6), capture_policy_text);
  return out;
}

QueueDestination destination(element e) {
  static constexpr std::array<std::string_view, 3> kKeys{"cluster_name", "cluster_url", "principal_id"};
  const Fields f(e, kKeys);
  // Filled by position, like the source above, so the key order has to follow the members.
  return QueueDestination{text(f.req(0)), text(f.req(1)), uuid(f.req(2))};
}

QueueRecord record(element e) {
  // The array form of a record is left to the general reader.
  static constexpr std::array<std::string_view, 8> kKeys{"destination", "delivery_state", "last_error",
                                                         "created_at",  "updated_at",     "attempts",
                                                         "next_attempt_at", "event"};
  // An array fails the object check in Fields, which is how that form gets handed on.
  const Fields f(e, kKeys);
  QueueRecord q;
  q.destination = destination(f.req(0));
  q.delivery_state = variant<DeliveryState, 3>(f.req(1), delivery_state_text);
  q.last_error = opt_text(f.opt(2));
  q.created_at = timestamp(f.req(3));
  q.updated_at = timestamp(f.req(4));
  q.attempts = f.has(5) ? static_cast<std::uint32_t>(unsigned_number(f.req(5), kU32)) : 0;  // null: type error
  q.next_attempt_at = optional<base::Timestamp>(f.opt(6), timestamp);
  q.event = event(f.req(7));
  return q;
}

}  // namespace

std::optional<QueueRecord> try_read_queue_record(std::string_view text) {
  // A NUL byte or a byte-order mark is refused there with its own error text.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  // These text checks come before the parse because they concern the raw bytes, which the parsed
  // document no longer shows.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Surrogate escapes: which ones pair up is the general reader's to say. Records as written
  // here never hold one (only control bytes are written escaped).
  if (text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos) {
    return std::nullopt;
  }
  element root;
  // simdjson copies the text into a padded buffer of its own when needed, so the caller's view
  // needs no spare bytes after its end.
  if (record_parser().parse(text.data(), text.size()).get(root)) return std::nullopt;
  // Only Undecided is caught. A std::bad_alloc goes on to the caller, and Pass::take relies on
  // that to leave the record for a later pass instead of counting it as malformed.
  try {
    return record(root);
  } catch (const Undecided&) {
    return std::nullopt;
  }
}

QueueRecord read_queue_record(std::string_view text) {
  // On an empty result the text is parsed a second time from the start, and nothing read so far is
  // reused.
  if (auto r = try_read_queue_record(text)) return std::move(*r);
  return parse_queue_record(text);
}

}  // namespace torvel::coding_agents
