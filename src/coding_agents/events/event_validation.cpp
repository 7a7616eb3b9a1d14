/*
 * Builds event identities, cuts captured values down to the record's limits, and decides whether
 * an event is fit for the queue. sanitize_event mends what can be mended without touching the
 * identity, and validate_event then returns the first broken rule as a message rather than
 * throwing it. The order matters, because validation refuses NULs, impossible token splits and
 * dangling call links that sanitizing would have repaired. Validation itself goes from single
 * fields to rules between fields, and ends with one walk over the texts of the event.
 */
#include "coding_agents/events/event_validation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "coding_agents/events/text_checks.hpp"

namespace torvel::coding_agents {
namespace {

bool blank(std::string_view s) { return blank_text(s); }

// Copying form for const sources such as member names and visited JSON strings; the in-place form
// below serves fields the caller owns.
std::string strip_nul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\0') out += c;
  }
  return out;
}

void strip_nul_in_place(std::string& s) { s.erase(std::remove(s.begin(), s.end(), '\0'), s.end()); }

// The last two checks of validation run over every text of the event's JSON form: whether it
// can be written at all (JSON text must be UTF-8), then whether it holds a NUL. The record is
// walked directly instead of being converted to a JSON tree first; the texts visited are the same.
class TextScan {
 public:
  // Both findings stick once set, so the message kept is that of the first bad text. The two tests
  // are independent because NUL is valid UTF-8 and passes the first one.
  void text(std::string_view s) {
    if (!unwritable_ && !base::is_valid_utf8(s)) unwritable_ = writer_error(s);
    if (!nul_ && s.find('\0') != std::string_view::npos) nul_ = true;
  }
  // Without this exact overload a std::string would convert equally well to a view or to an
  // optional, and the call would be ambiguous.
  void text(const std::string& s) { text(std::string_view(s)); }
  void text(const std::optional<std::string>& s) {
    if (s) text(std::string_view(*s));
  }
  void value(const std::optional<JsonValue>& v) {
    if (v) value(*v);
  }
  void value(const JsonValue& v) {
    if (v.is_string()) {
      text(v.get_ref<const std::string&>());
    } else if (v.is_object()) {
      for (const auto& [k, member] : v.items()) {
        // Names are written out too, so invalid bytes in one make the event unwritable. A NUL in a
        // name is not recorded here, in line with json_value_has_nul.
        if (!unwritable_ && !base::is_valid_utf8(k)) unwritable_ = writer_error(k);
        value(member);
      }
    } else if (v.is_array()) {
      for (const auto& e : v) value(e);
    }
  }

  const std::optional<std::string>& unwritable() const { return unwritable_; }
  bool nul() const { return nul_; }

 private:
  // Runs the real JSON writer on the failing text just to obtain its own error message. The fixed
  // text at the end covers a writer that accepts the bytes without throwing.
  static std::string writer_error(std::string_view s) {
    try {
      std::string scratch;
      base::append_json_string(scratch, s);
    } catch (const std::exception& e) {
      return base::format_exception(e);
    }
    return "invalid UTF-8";
  }

  std::optional<std::string> unwritable_;
  bool nul_ = false;
};

// The visiting order decides which message is reported, since the scan keeps the first. A text
// field added to the event record must also be added here, or it would skip both the UTF-8 and the
// NUL check.
TextScan scan_texts(const CodingAgentEventV1& e) {
  TextScan scan;
  for (const auto* s : {&e.event_id, &e.source.agent_id, &e.source.agent_name, &e.session.id, &e.session.source_id}) {
    scan.text(*s);
  }
  scan.text(e.session.title);
  if (const auto& p = e.session.parent) {
    scan.text(p->source_id);
    scan.text(p->tool_call_id);
    scan.text(p->agent_type);
  }
  scan.text(e.turn.id);
  scan.text(e.turn.prompt);
  scan.text(e.turn.response);
  for (const auto& c : e.turn.llm_calls) {
    scan.text(c.id);
    scan.text(c.provider);
    scan.text(c.model);
    if (const auto& a = c.accounting) {
      for (const auto* f : {&a->request_id, &a->message_id, &a->speed, &a->service_tier, &a->inference_geo}) {
        scan.text(*f);
      }
    }
  }
  for (const auto& t : e.turn.tool_calls) {
    scan.text(t.id);
    scan.text(t.name);
    scan.text(t.kind);
    scan.text(t.model_call_id);
    scan.value(t.arguments);
    scan.value(t.output);
    scan.text(t.raw);
    scan.text(t.error);
  }
  return scan;
}

// NUL in a string value or a member name, anywhere in the value.
bool has_nul_anywhere(const JsonValue& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_object()) {
    for (const auto& [k, member] : v.items()) {
      if (k.find('\0') != std::string::npos || has_nul_anywhere(member)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (has_nul_anywhere(e)) return true;
    }
  }
  return false;
}

// "{} must not be empty" / "{} must be at most {} bytes"
std::optional<std::string> check_text(std::string_view path, std::string_view value, std::size_t max) {
  // A text with invalid UTF-8 is never blank, so it passes this test and is caught by the scan at
  // the end of validate_event. A length of exactly `max` bytes is accepted.
  if (blank(value)) return fmt::format("{} must not be empty", path);
  if (value.size() > max) return fmt::format("{} must be at most {} bytes", path, max);
  return std::nullopt;
}

// Requires `call.accounting` to be set; check_llm_calls tests that first.
std::optional<std::string> check_accounting(const CodingAgentLlmCall& call) {
  const auto& a = *call.accounting;
  if (a.version != 2) return "unsupported call accounting version";
  const std::uint64_t five = a.cache_creation_5m_tokens.value_or(0);
  const std::uint64_t hour = a.cache_creation_1h_tokens.value_or(0);
  std::uint64_t sum = 0;
  // A plain unsigned sum would wrap: 2^64 - 1 plus 2 gives 1, which would then pass the comparison
  // with the aggregate.
  if (__builtin_add_overflow(five, hour, &sum)) return cache_ttl_overflow_error();
  // The split may cover less than the aggregate. With 1000 created tokens, 300 + 500 passes and
  // 600 + 500 is refused.
  if (sum > call.cache_creation_tokens) return "cache creation TTL counts exceed aggregate creation";
  for (const auto* f : {&a.request_id, &a.message_id, &a.speed, &a.service_tier, &a.inference_geo}) {
    // Only the upper limit applies to these optional fields; a present but empty text is accepted.
    if (*f && (*f)->size() > kMaxIdBytes) return "call accounting field exceeds maximum size";
  }
  return std::nullopt;
}

std::optional<std::string> check_llm_calls(const CodingAgentTurn& turn) {
  // Holds views into the turn's own ids, which stay valid because the turn is not modified during
  // the check.
  std::set<std::string_view> seen;
  for (const auto& c : turn.llm_calls) {
    if (auto m = check_text("turn.llm_calls[].id", c.id, kMaxIdBytes)) return m;
    if (auto m = check_text("turn.llm_calls[].provider", c.provider, kMaxNameBytes)) return m;
    if (auto m = check_text("turn.llm_calls[].model", c.model, kMaxNameBytes)) return m;
    if (c.accounting) {
      if (auto m = check_accounting(c)) return m;
    }
    // Equal times pass, so a call of zero length is valid.
    if (c.ended_at < c.started_at) return "LLM call ended_at precedes started_at";
    if (!seen.insert(c.id).second) return "turn.llm_calls IDs must be unique";
  }
  return std::nullopt;
}

std::optional<std::string> check_tool_calls(const CodingAgentEventV1& e) {
  // Collected before the loop so that a tool call can refer to any LLM call of the turn, whatever
  // their order.
  std::set<std::string_view> llm_ids;
  for (const auto& c : e.turn.llm_calls) llm_ids.insert(c.id);
  std::set<std::string_view> seen;
  for (const auto& t : e.turn.tool_calls) {
    if (auto m = check_text("turn.tool_calls[].id", t.id, kMaxIdBytes)) return m;
    if (auto m = check_text("turn.tool_calls[].name", t.name, kMaxNameBytes)) return m;
    if (auto m = check_text("turn.tool_calls[].kind", t.kind, kMaxNameBytes)) return m;
    if (!seen.insert(t.id).second) return "turn.tool_calls IDs must be unique";
    // The id and the association must agree: Exact needs a model_call_id that names an LLM call of
    // this turn, while Turn and Unknown must carry none.
    if (t.model_call_id) {
      if (blank(*t.model_call_id) || t.model_call_id->size() > kMaxIdBytes) {
        return "turn.tool_calls[].model_call_id is invalid";
      }
      if (t.association != ToolCallAssociation::Exact) {
        return "non-exact tool association must not contain model_call_id";
      }
      // The test above has already returned for other associations, so the link is Exact at this
      // point.
      if (!llm_ids.contains(*t.model_call_id)) return "exact tool association references an unknown LLM call";
    } else if (t.association == ToolCallAssociation::Exact) {
      return "exact tool association requires model_call_id";
    }
    if (t.started_at && t.ended_at && *t.ended_at < *t.started_at) {
      return "tool call ended_at precedes started_at";
    }
    // Arguments and output are measured as compact JSON text, so quotes and escapes count; `raw`
    // and `error` below are measured by their own bytes.
    if (json_value_too_large(t.arguments)) {
      return fmt::format("turn.tool_calls[].arguments must be at most {} bytes", kMaxContentBytes);
    }
    if (json_value_too_large(t.output)) {
      return fmt::format("turn.tool_calls[].output must be at most {} bytes", kMaxContentBytes);
    }
    if (t.raw && t.raw->size() > kMaxContentBytes) {
      return fmt::format("turn.tool_calls[].raw must be at most {} bytes", kMaxContentBytes);
    }
    if (t.error && t.error->size() > kMaxContentBytes) {
      return fmt::format("turn.tool_calls[].error must be at most {} bytes", kMaxContentBytes);
    }
    // Presence alone breaks the rule: an empty `raw` string is refused under MetadataOnly just
    // like a full one.
    if (e.capture_policy == CapturePolicy::MetadataOnly && (t.arguments || t.output || t.raw || t.error)) {
      return "metadata-only events must not contain tool content";
    }
  }
  return std::nullopt;
}

}  // namespace

// validate_event rebuilds this text and compares it with `session.id`, so a change of format would
// make already stored events invalid.
std::string stable_session_id(std::string_view agent_id, std::string_view source_id) {
  return fmt::format("{}:{}", agent_id, source_id);
}

// The byte lengths keep the parts apart even when an id contains ':' or '|'. Agent "cc", session
// "s1" and turn "t" give "v1|2:cc|2:s1|1:t". Any change here changes the derived event ids.
std::string stable_identity_text(std::string_view agent_id, std::string_view source_id, std::string_view turn_id) {
  return fmt::format("v1|{}:{}|{}:{}|{}:{}", agent_id.size(), agent_id, source_id.size(), source_id, turn_id.size(),
                     turn_id);
}

std::string stable_event_id(std::string_view agent_id, std::string_view source_id, std::string_view turn_id) {
  // Parsed once, on the first call, and reused afterwards.
  static const base::Uuid kNamespace = base::Uuid::parse(kEventIdNamespace).value();
  return base::Uuid::v5(kNamespace, stable_identity_text(agent_id, source_id, turn_id)).to_string();
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Three bytes are set aside for the dots: with a limit of 8, a ten-letter ASCII text keeps 5
  // letters and ends up at 8 bytes. A multi-byte character at the cut can make the result shorter.
  std::string out(base::cut_to_bytes(text, max_bytes >= 3 ? max_bytes - 3 : 0));
  out += "...";
  return out;
}

std::size_t json_nesting_depth(const JsonValue& v, std::size_t limit) {
  if (!v.is_structured()) return 0;
  // Stops the descent, so recursion depth is bounded by `limit` however deep the value is. For
  // [[[]]] a limit of 5 gives 3, while a limit of 1 gives 2, which tells the caller only that the
  // limit was passed.
  if (limit == 0) return 1;
  std::size_t deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, json_nesting_depth(e, limit - 1));
  return deepest + 1;
}

// An absent value stays absent. A value that is cut changes its type: an object or array comes
// back as a plain string holding the start of its JSON text.
std::optional<JsonValue> cap_raw_json(std::optional<JsonValue> value) {
  if (!value) return value;
  // Measured without writing it (the limit is the one `json_value_too_large` counts to); only a
  // value past it, or one the writer refuses, is written out.
  static_assert(kMaxContentBytes == 1048576);
  if (!json_value_too_large(value)) {
    TextScan scan;
    scan.value(*value);
    // A value that fits but holds invalid UTF-8 is not returned here; it goes on to the writer
    // below, which throws.
    if (!scan.unwritable()) return value;
  }
  const std::string text = base::to_compact_json(*value);  // throws on a text that is not UTF-8
  if (text.size() <= kMaxContentBytes) return value;
  // The cut string is itself written as JSON later. Even if each of the 524285 kept bytes were a
  // quote or backslash and doubled, 2 * 524285 + 3 dots + 2 enclosing quotes is 1048575, still
  // within kMaxContentBytes.
  return JsonValue(truncate_with_ellipsis(text, kCappedJsonBytes));
}

std::optional<CodingAgentSessionParent> build_session_parent(std::string_view session_source_id,
                                                             std::string_view parent_source_id,
                                                             const std::optional<std::string>& tool_call_id,
                                                             const std::optional<std::string>& agent_type) {
  // An unusable parent id, or one equal to the session itself, yields no parent at all, whereas an
  // unusable optional field is merely dropped or shortened. The result therefore meets the parent
  // rules of validate_event.
  const std::string_view parent = trim_text(parent_source_id);
  if (parent.empty() || parent.size() > kMaxIdBytes) return std::nullopt;
  if (parent == session_source_id) return std::nullopt;
  CodingAgentSessionParent out;
  out.source_id = std::string(parent);
  // An overlong id is dropped instead of cut, because a shortened id would no longer name the same
  // call.
  if (tool_call_id && !blank(*tool_call_id) && tool_call_id->size() <= kMaxIdBytes) out.tool_call_id = tool_call_id;
  if (agent_type) {
    const std::string_view t = trim_text(*agent_type);
    // The agent type is a label, so here a shortened text is kept.
    if (!t.empty()) out.agent_type = std::string(base::cut_to_bytes(t, kMaxNameBytes));
  }
  return out;
}

JsonValue strip_nul_json_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::string:
      return JsonValue(strip_nul(value.get_ref<const std::string&>()));
    case JsonValue::value_t::array: {
      JsonValue out = JsonValue::array();
      for (const auto& v : value) out.push_back(strip_nul_json_value(v));
      return out;
    }
    case JsonValue::value_t::object: {
      // Members are visited in key order, so when two keys collide after the removal the one
      // that sorted later wins by overwriting.
      JsonValue out = JsonValue::object();
      for (const auto& [k, v] : value.items()) out[strip_nul(k)] = strip_nul_json_value(v);
      return out;
    }
    default:
      return value;
  }
}

std::pair<ToolCallAssociation, std::optional<std::string>> keep_known_model_call(
    ToolCallAssociation association, const std::optional<std::string>& model_call_id,
    const std::set<std::string, std::less<>>& llm_call_ids) {
  // Other associations pass through unchanged, including a stray model_call_id, which
  // validate_event will refuse.
  if (association != ToolCallAssociation::Exact) return {association, model_call_id};
  if (model_call_id && llm_call_ids.contains(*model_call_id)) return {association, model_call_id};
  // An exact link to a call that is not in the turn is weakened to Turn and loses its id, as
  // validation demands for non-exact links.
  return {ToolCallAssociation::Turn, std::nullopt};
}

// Works on its own copy of the event. Ids and names are left alone, since altering one could break
// the derived identity; a NUL in them is left for validate_event to refuse.
CodingAgentEventV1 sanitize_event(CodingAgentEventV1 e) {
  if (e.session.title) {
    strip_nul_in_place(*e.session.title);
    // A title may consist of nothing but NULs and white space. Validation refuses a blank title
    // but accepts an absent one.
    if (blank(*e.session.title)) e.session.title.reset();
  }
  if (e.turn.prompt) strip_nul_in_place(*e.turn.prompt);
  if (e.turn.response) strip_nul_in_place(*e.turn.response);
  for (auto& t : e.turn.tool_calls) {
    // Only rebuild values that actually hold a NUL: the copy is costly for large outputs.
    if (t.arguments && has_nul_anywhere(*t.arguments)) t.arguments = strip_nul_json_value(*t.arguments);
    if (t.output && has_nul_anywhere(*t.output)) t.output = strip_nul_json_value(*t.output);
    if (t.raw) strip_nul_in_place(*t.raw);
    if (t.error) strip_nul_in_place(*t.error);
  }
  std::set<std::string, std::less<>> llm_ids;
  for (auto& c : e.turn.llm_calls) {
    llm_ids.insert(c.id);
    if (!c.accounting) continue;
    auto& a = *c.accounting;
    // The one-hour count is capped first and so has priority; this also guarantees that the
    // subtraction below cannot wrap under zero.
    if (a.cache_creation_1h_tokens) {
      a.cache_creation_1h_tokens = std::min(*a.cache_creation_1h_tokens, c.cache_creation_tokens);
    }
    if (a.cache_creation_5m_tokens) {
      // With an aggregate of 100, a one-hour count of 80 and a five-minute count of 50, the first
      // stays 80 and the second becomes 20.
      const std::uint64_t room = c.cache_creation_tokens - a.cache_creation_1h_tokens.value_or(0);
      a.cache_creation_5m_tokens = std::min(*a.cache_creation_5m_tokens, room);
    }
  }
  // Needs the complete `llm_ids`, hence a separate loop after the LLM calls.
  for (auto& t : e.turn.tool_calls) {
    auto [assoc, id] = keep_known_model_call(t.association, t.model_call_id, llm_ids);
    t.association = assoc;
    t.model_call_id = std::move(id);
  }
  return e;
}

// The order of the checks decides which message the caller sees when several rules are broken.
std::optional<std::string> validate_event(const CodingAgentEventV1& e, EventIdCheck id_check) {
  if (e.version != 1) return fmt::format("unsupported coding-agent event version {}", e.version);
  const std::pair<std::string_view, const std::string*> required[] = {
      {"event_id", &e.event_id},     {"source.agent_id", &e.source.agent_id},
      {"source.agent_name", &e.source.agent_name}, {"session.id", &e.session.id},
      {"session.source_id", &e.session.source_id}, {"turn.id", &e.turn.id},
  };
  for (const auto& [path, value] : required) {
    if (auto m = check_text(path, *value, kMaxIdBytes)) return m;
  }
  // The loop above applied the 512-byte id limit to all six texts; the name has a tighter one, so
  // 300 bytes pass there and fail here.
  if (e.source.agent_name.size() > kMaxNameBytes) {
    return fmt::format("source.agent_name must be at most {} bytes", kMaxNameBytes);
  }
  if (const auto& p = e.session.parent) {
    if (blank(p->source_id)) return "session.parent.source_id must not be empty";
    if (p->source_id.size() > kMaxIdBytes) {
      return fmt::format("session.parent.source_id must be at most {} bytes", kMaxIdBytes);
    }
    if (p->source_id == e.session.source_id) return "session.parent.source_id must differ from session.source_id";
    if (p->tool_call_id && (blank(*p->tool_call_id) || p->tool_call_id->size() > kMaxIdBytes)) {
      return fmt::format("session.parent.tool_call_id must be 1 to {} bytes", kMaxIdBytes);
    }
    if (p->agent_type && (blank(*p->agent_type) || p->agent_type->size() > kMaxNameBytes)) {
      return fmt::format("session.parent.agent_type must be 1 to {} bytes", kMaxNameBytes);
    }
  }
  if (const auto& title = e.session.title) {
    if (blank(*title)) return "session.title must not be empty";
    if (title->size() > kMaxIdBytes) return fmt::format("session.title must be at most {} bytes", kMaxIdBytes);
    // A title counts as content, so even a well-formed one is refused under MetadataOnly.
    if (e.capture_policy == CapturePolicy::MetadataOnly) return "metadata-only events must not contain session.title";
  }
  if (e.turn.prompt && e.turn.prompt->size() > kMaxContentBytes) {
    return fmt::format("turn.prompt must be at most {} bytes", kMaxContentBytes);
  }
  if (e.turn.response && e.turn.response->size() > kMaxContentBytes) {
    return fmt::format("turn.response must be at most {} bytes", kMaxContentBytes);
  }
  if (e.turn.llm_calls.size() > kMaxLlmCalls) {
    return fmt::format("turn.llm_calls must contain at most {} items", kMaxLlmCalls);
  }
  if (e.turn.tool_calls.size() > kMaxToolCalls) {
    return fmt::format("turn.tool_calls must contain at most {} items", kMaxToolCalls);
  }
  // Derived skips only this hash; the session id below is compared in either mode.
  if (id_check == EventIdCheck::Recompute &&
      e.event_id != stable_event_id(e.source.agent_id, e.session.source_id, e.turn.id)) {
    return "event_id does not match the stable source/session/turn identity";
  }
  if (e.session.id != stable_session_id(e.source.agent_id, e.session.source_id)) {
    return "session.id does not match the stable source session identity";
  }
  // Content needs both texts to be nonblank, while MetadataOnly forbids either to be present, even
  // empty.
  if (e.capture_policy == CapturePolicy::Content) {
    if (!e.turn.prompt || !e.turn.response || blank(*e.turn.prompt) || blank(*e.turn.response)) {
      return "content events must contain nonempty prompt and response content";
    }
  } else if (e.turn.prompt || e.turn.response) {
    return "metadata-only events must not contain prompt or response content";
  }
  if (e.turn.ended_at < e.turn.started_at) return "turn ended_at precedes started_at";
  if (auto m = check_llm_calls(e.turn)) return m;
  if (auto m = check_tool_calls(e)) return m;
  // Placed last because it visits the whole tree of arguments and output, whose sizes have been
  // checked by now. An encoding error is reported ahead of a NUL.
  const TextScan scan = scan_texts(e);
  if (scan.unwritable()) return fmt::format("coding-agent event could not be serialized: {}", *scan.unwritable());
  if (scan.nul()) return "coding-agent event must not contain NUL characters";
  return std::nullopt;
}

}  // namespace torvel::coding_agents
