#include "coding_agents/agents/cursor/cursor_bubbles.hpp"

#include <array>
#include <functional>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "coding_agents/agents/json_lines.hpp"

namespace torvel::coding_agents::agents::cursor {

const JsonValue* member(const JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const JsonValue* at_path(const JsonValue& v, std::string_view a, std::string_view b) {
  const JsonValue* first = member(v, a);
  return first == nullptr ? nullptr : member(*first, b);
}

std::optional<std::int64_t> json_i64(const JsonValue& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<Timestamp> millis_time(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  auto ms = json_i64(*v);
  if (!ms) return std::nullopt;
  return Timestamp::from_unix_millis(*ms);
}

namespace {

std::optional<Timestamp> bubble_time(const JsonValue& bubble) {
  const JsonValue* created = member(bubble, "createdAt");
  if (created != nullptr && created->is_string()) return base::parse_rfc3339(created->get_ref<const std::string&>());
  return millis_time(created);
}

// A non-negative whole count; anything else counts as 0.
std::uint64_t token_count(const JsonValue* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

ToolCallStatus chat_tool_status(std::optional<std::string_view> status) {
  if (!status) return ToolCallStatus::Unknown;
  const std::string_view s = *status;
  if (s == "completed" || s == "success") return ToolCallStatus::Succeeded;
  if (s == "error" || s == "failed") return ToolCallStatus::Failed;
  if (s == "denied" || s == "rejected") return ToolCallStatus::Denied;
  if (s == "cancelled" || s == "aborted") return ToolCallStatus::Cancelled;
  return ToolCallStatus::Unknown;
}

std::optional<std::string_view> string_member(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

StoredContent stored_content(const JsonValue* v, TextStore& texts) {
  StoredContent out;
  if (v == nullptr || v->is_null()) return out;
  if (v->is_string()) {
    out.text = texts.keep(std::string_view(v->get_ref<const std::string&>()));
  } else {
    out.value = *v;
  }
  return out;
}

// A bubble that only the general reader takes.
Bubble bubble_from_value(const JsonValue& b, TextStore& texts) {
  Bubble out;
  if (const JsonValue* t = member(b, "type")) out.type = json_i64(*t);
  if (!out.read()) return out;
  out.text = texts.keep(string_member(member(b, "text")));
  out.time = bubble_time(b);
  if (out.type == 1) {
    out.bubble_id = texts.keep(string_member(member(b, "bubbleId")));
    out.model = texts.keep(string_member(at_path(b, "modelInfo", "modelName")));
    return out;
  }
  out.input_tokens = token_count(at_path(b, "tokenCount", "inputTokens"));
  out.output_tokens = token_count(at_path(b, "tokenCount", "outputTokens"));
  const JsonValue* tool = member(b, "toolFormerData");
  if (tool != nullptr && tool->is_object()) {
    Bubble::Tool& t = out.tool.emplace();
    t.id = texts.keep(string_member(member(*tool, "toolCallId")));
    t.name = texts.keep(string_member(member(*tool, "name")));
    t.status = chat_tool_status(string_member(member(*tool, "status")));
    const JsonValue* raw = member(*tool, "rawArgs");
    t.arguments = stored_content(raw != nullptr ? raw : member(*tool, "params"), texts);
    t.output = stored_content(member(*tool, "result"), texts);
  }
  return out;
}

namespace fast {

using simdjson::dom::element;
using simdjson::dom::element_type;
using json_lines::members;

std::optional<std::string_view> text(std::optional<element> v) {
  if (!v || v->type() != element_type::STRING) return std::nullopt;
  return v->get_string().value_unsafe();
}

// As json_i64 reads the value: simdjson holds every whole number that fits as INT64.
std::optional<std::int64_t> i64(std::optional<element> v) {
  if (!v || v->type() != element_type::INT64) return std::nullopt;
  return v->get_int64().value_unsafe();
}

std::uint64_t count(std::optional<element> v) {
  if (v && v->type() == element_type::UINT64) return v->get_uint64().value_unsafe();
  if (auto n = i64(v)) return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
  return 0;
}

StoredContent stored_content(std::optional<element> v, TextStore& texts) {
  StoredContent out;
  if (!v || v->is_null()) return out;
  if (v->type() == element_type::STRING) {
    out.text = texts.keep(v->get_string().value_unsafe());
  } else {
    out.value = json_lines::to_json(*v);
  }
  return out;
}

constexpr std::array<std::string_view, 7> kBubbleKeys = {"type",      "bubbleId",   "text",          "createdAt",
                                                         "modelInfo", "tokenCount", "toolFormerData"};
constexpr std::array<std::string_view, 1> kModelKeys = {"modelName"};
constexpr std::array<std::string_view, 2> kTokenKeys = {"inputTokens", "outputTokens"};
constexpr std::array<std::string_view, 6> kToolKeys = {"toolCallId", "name", "status", "rawArgs", "params", "result"};

Bubble bubble(element b, TextStore& texts) {
  const auto [type, bubble_id, text_value, created, model_info, token_count, tool] = members(b, kBubbleKeys);
  Bubble out;
  out.type = i64(type);
  if (!out.read()) return out;
  out.text = texts.keep(text(text_value));
  if (created) {
    if (created->type() == element_type::STRING) {
      out.time = base::parse_rfc3339(created->get_string().value_unsafe());
    } else if (auto ms = i64(created)) {
      out.time = Timestamp::from_unix_millis(*ms);
    }
  }
  if (out.type == 1) {
    out.bubble_id = texts.keep(text(bubble_id));
    if (model_info) out.model = texts.keep(text(members(*model_info, kModelKeys)[0]));
    return out;
  }
  if (token_count) {
    const auto [input, output] = members(*token_count, kTokenKeys);
    out.input_tokens = count(input);
    out.output_tokens = count(output);
  }
  if (tool && tool->type() == element_type::OBJECT) {
    const auto [call_id, name, status, raw_args, params, result] = members(*tool, kToolKeys);
    Bubble::Tool& t = out.tool.emplace();
    t.id = texts.keep(text(call_id));
    t.name = texts.keep(text(name));
    t.status = chat_tool_status(text(status));
    t.arguments = stored_content(raw_args ? raw_args : params, texts);
    t.output = stored_content(result, texts);
  }
  return out;
}

}  // namespace fast

}  // namespace

std::optional<Bubble> read_bubble(std::string_view value, json_lines::DocumentParser& parser, TextStore& texts) {
  if (auto element = parser.fast(value)) return fast::bubble(*element, texts);
  try {
    return bubble_from_value(base::parse_json(value), texts);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

NamedBubbles::NamedBubbles(const std::vector<std::string_view>& ids) : slot_of_(ids.size()) {
  std::size_t size = 16;
  while (size < ids.size() * 2) size *= 2;
  table_.assign(size, kEmpty);
  for (std::size_t position = 0; position < ids.size(); ++position) {
    std::uint64_t& entry = probe(ids[position]);
    if (entry == kEmpty) {
      entry = (std::hash<std::string_view>{}(ids[position]) & ~std::uint64_t{0xffffffff}) | slot_ids_.size();
      slot_ids_.push_back(ids[position]);
    }
    slot_of_[position] = static_cast<std::uint32_t>(entry);
  }
  bubbles_.resize(slot_ids_.size());
}

std::optional<Bubble>* NamedBubbles::find(std::string_view id) {
  const std::uint64_t entry = probe(id);
  return entry == kEmpty ? nullptr : &bubbles_[static_cast<std::uint32_t>(entry)];
}

std::vector<const Bubble*> NamedBubbles::in_order() const {
  std::vector<const Bubble*> out;
  out.reserve(slot_of_.size());
  for (std::uint32_t slot : slot_of_) {
    if (bubbles_[slot]) out.push_back(&*bubbles_[slot]);
  }
  return out;
}

std::uint64_t& NamedBubbles::probe(std::string_view id) {
  const std::size_t hash = std::hash<std::string_view>{}(id);
  const std::uint64_t tag = hash & ~std::uint64_t{0xffffffff};
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    std::uint64_t& entry = table_[at];
    if (entry == kEmpty) return entry;
    if ((entry & ~std::uint64_t{0xffffffff}) == tag && slot_ids_[static_cast<std::uint32_t>(entry)] == id) return entry;
  }
}

}  // namespace torvel::coding_agents::agents::cursor
