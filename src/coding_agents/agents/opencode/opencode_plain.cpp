/*
 * Reads an OpenCode report from parsed JSON into owned structs, accepting only input whose shape
 * leaves no doubt. The small readers throw NotPlain for a member of the wrong kind, and
 * read_report turns that into an empty result, so a report is taken whole or not at all. It reads
 * the payload's own keys first, then each message through info and part, drops fork copies and
 * sorts the rest by creation time. part, info and object_of can also be called on their own, and
 * then NotPlain reaches the caller.
 */
#include "coding_agents/agents/opencode/opencode_plain.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/agents/opencode/opencode_session.hpp"

namespace torvel::coding_agents::agents::opencode::plain {
namespace {

using json_lines::members;
using simdjson::dom::element;
using simdjson::dom::element_type;
using Member = std::optional<element>;

// Missing and null both mean no text; any other kind refuses the input.
std::optional<std::string> text(Member m) {
  if (!m || m->is_null()) return std::nullopt;
  if (m->type() != element_type::STRING) throw NotPlain{};
  return std::string(m->get_string().value_unsafe());
}

// Here null is refused as well as a missing member.
std::string required_text(Member m) {
  if (!m || m->type() != element_type::STRING) throw NotPlain{};
  return std::string(m->get_string().value_unsafe());
}

// Unlike text, an explicit null is refused; only a missing member reads as false.
bool flag(Member m) {
  if (!m) return false;
  if (m->type() != element_type::BOOL) throw NotPlain{};
  return m->get_bool().value_unsafe();
}

// simdjson gives INT64 to each integer that fits it, so UINT64 here means a value above the signed
// range. That and fractions, even 1000.0, are refused rather than rounded.
std::optional<std::int64_t> millis(Member m) {
  if (!m || m->is_null()) return std::nullopt;
  if (m->type() != element_type::INT64) throw NotPlain{};
  return m->get_int64().value_unsafe();
}

// A missing count is 0, but null falls to the default case and is refused. Integers above 2^53 may
// lose their lowest digits as a double.
double count(Member m) {
  if (!m) return 0;
  switch (m->type()) {
    case element_type::INT64: return static_cast<double>(m->get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(m->get_uint64().value_unsafe());
    case element_type::DOUBLE: return m->get_double().value_unsafe();
    default: throw NotPlain{};
  }
}

// Only what a tool call reads of its state.
constexpr std::array<std::string_view, 5> kStateKeys = {"error", "input", "output", "status", "time"};

// The order must match the names bound in part. All the members have one type, so a swapped pair
// would still compile and fill the wrong fields.
constexpr std::array<std::string_view, 13> kPartKeys = {
    "type", "text", "ignored", "synthetic", "callID", "callId", "call_id", "tool", "name", "messageID", "messageId",
    "message_id", "state"};

// Bound by position in info, as are the time, token and cache keys below.
constexpr std::array<std::string_view, 10> kInfoKeys = {"id",     "role",    "parentID", "providerID", "modelID",
                                                        "finish", "summary", "error",    "time",       "tokens"};
constexpr std::array<std::string_view, 2> kTimeKeys = {"created", "completed"};
constexpr std::array<std::string_view, 4> kTokenKeys = {"input", "output", "reasoning", "cache"};
constexpr std::array<std::string_view, 2> kCacheKeys = {"read", "write"};

// Bound by position in read_report, through the found array.
constexpr std::array<std::string_view, 6> kPayloadKeys = {"session_id", "messages",     "parent_id",
                                                          "agent",      "tool_call_id", "session_created"};

// A reported message in the session-message form.
Message message(element object, std::string_view session_id, const CapturedTurns& captured) {
  const auto [info_value, parts, time] = members(object, "info", "parts", "time");
  if (!info_value) throw NotPlain{};  // the flat form
  Message m;
  // Read before the parts, because role and parent id decide whether tool states are kept. An
  // assistant message whose parent turn is reported as captured loses its states; a user message
  // keeps them.
  m.info = info(*info_value, std::nullopt);
  // An answer in a turn taken before: its tool calls are not queued again.
  const bool keep_states = !captured || m.info.role != "assistant" || !m.info.parent_id ||
                           !captured(session_id, *m.info.parent_id);
  // Undated in `info`: the reader would sort it by the message's own `time`.
  if (!m.info.time.created && time) throw NotPlain{};
  if (parts) {
    if (parts->type() != element_type::ARRAY) throw NotPlain{};
    const simdjson::dom::array list = parts->get_array().value_unsafe();
    m.parts.reserve(list.size());
    for (element p : list) m.parts.push_back(part(p, std::nullopt, keep_states));
  }
  return m;
}

}  // namespace

// Null is refused like any other kind, so a nested object must be either left out by its caller's
// check or real.
element object_of(Member v) {
  if (!v || v->type() != element_type::OBJECT) throw NotPlain{};
  return *v;
}

Part part(element data, std::optional<std::string_view> row_message_id, bool keep_state) {
  const auto [type, text_value, ignored, synthetic, call_id, call_id_camel, call_id_snake, tool, name, message_id,
              message_id_camel, message_id_snake, state] = members(object_of(data), kPartKeys);
  // A second spelling of the message id (beside the row's, for a stored part, which replaces its
  // `messageID`) or of the call id is a repeated field.
  const int message_ids = int{!row_message_id && message_id.has_value()} + int{message_id_camel.has_value()} +
                          int{message_id_snake.has_value()};
  // Without a row id one spelling is allowed, so messageID beside message_id counts 2 and is
  // refused. With a row id, messageID is not counted and either other spelling is already too
  // many.
  if (message_ids > (row_message_id ? 0 : 1)) throw NotPlain{};
  // Presence counts, not content: a null callID beside a filled call_id is refused too. The choice
  // between spellings below therefore never has to prefer one over another.
  if (int{call_id.has_value()} + int{call_id_camel.has_value()} + int{call_id_snake.has_value()} > 1) throw NotPlain{};
  Part p;
  p.type = required_text(type);
  p.text = text(text_value);
  p.ignored = flag(ignored);
  p.synthetic = flag(synthetic);
  p.call_id = text(call_id ? call_id : call_id_camel ? call_id_camel : call_id_snake);
  p.tool = text(tool);
  p.name = text(name);
  // Only a tool call reads its part's message id.
  if (row_message_id) {
    if (p.type == "tool") p.message_id.emplace(*row_message_id);
  } else {
    // Read for every type of part, so that a message id of the wrong kind refuses the input even
    // where the value is then dropped.
    std::optional<std::string> named = text(message_id ? message_id : message_id_camel ? message_id_camel : message_id_snake);
    if (p.type == "tool") p.message_id = std::move(named);
  }
  // An object is cut down to the keys in use, which spares copying the rest. Other kinds are
  // converted whole, since kept_members would turn them into null.
  if (state && !state->is_null() && keep_state) {
    p.state = state->type() == element_type::OBJECT ? json_lines::kept_members(*state, kStateKeys)
                                                     : json_lines::to_json(*state);
  }
  return p;
}

MessageInfo info(element data, std::optional<std::string> row_id) {
  const auto [id, role, parent_id, provider_id, model_id, finish, summary, error, time, tokens] =
      members(object_of(data), kInfoKeys);
  MessageInfo info;
  // A row id replaces the one in the data, which is then not even required to be there.
  info.id = row_id ? std::move(*row_id) : required_text(id);
  info.role = required_text(role);
  info.parent_id = text(parent_id);
  info.provider_id = text(provider_id);
  info.model_id = text(model_id);
  info.finish = text(finish);
  // Only the boolean true counts. A summary of another kind, such as an object, reads as false and
  // does not refuse the input.
  if (summary) info.summary = summary->type() == element_type::BOOL && summary->get_bool().value_unsafe();
  // Any value but null is an error, even false or an empty text.
  if (error) info.has_error = !error->is_null();
  // A missing time or tokens object leaves the defaults, while one that is null is refused by
  // object_of.
  if (time) {
    const auto [created, completed] = members(object_of(time), kTimeKeys);
    info.time.created = millis(created);
    info.time.completed = millis(completed);
  }
  if (tokens) {
    const auto [input, output, reasoning, cache] = members(object_of(tokens), kTokenKeys);
    info.tokens.input = count(input);
    info.tokens.output = count(output);
    info.tokens.reasoning = count(reasoning);
    if (cache) {
      const auto [read, write] = members(object_of(cache), kCacheKeys);
      info.tokens.cache_read = count(read);
      info.tokens.cache_write = count(write);
    }
  }
  return info;
}

std::vector<Message> in_creation_order(std::vector<Message> messages) {
  // Sorts pairs of time and index instead of the messages themselves. Undated messages count as 0.
  // Times 30, none, 10 give the indexes 1, 2, 0.
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) order.emplace_back(messages[i].info.time.created.value_or(0), i);
  const auto earlier = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(order.begin(), order.end(), earlier)) return messages;
  // Stable, so messages with equal times keep the order they were reported in.
  std::stable_sort(order.begin(), order.end(), earlier);
  std::vector<Message> out;
  out.reserve(messages.size());
  // Each index occurs once in order, so no message is moved from twice.
  for (const auto& entry : order) out.push_back(std::move(messages[entry.second]));
  return out;
}

std::optional<Report> read_report(std::string_view text, std::size_t readable_after, const CapturedTurns& captured) {
  try {
    // The parser may be local because everything put into the report is a copy.
    json_lines::Parser parser;
    const std::optional<element> root = parser.parse(text, readable_after);
    if (!root || root->type() != element_type::OBJECT) return std::nullopt;
    // Each of the payload's own keys once: a repeated one is the reader's error.
    std::array<Member, kPayloadKeys.size()> found;
    const simdjson::dom::object fields = root->get_object().value_unsafe();
    for (auto field : fields) {
      for (std::size_t i = 0; i < kPayloadKeys.size(); ++i) {
        if (field.key != kPayloadKeys[i]) continue;
        // Applies to the six known keys only; unknown keys are skipped, repeated or not.
        if (found[i]) return std::nullopt;
        found[i] = field.value;
      }
    }
    const auto& [session_id, messages, parent_id, agent, tool_call_id, session_created] = found;
    Report report;
    // The session id and creation time must be read before the messages, which need them for the
    // captured check and the fork check.
    report.payload.session_id = required_text(session_id);
    // Qualified because the parameter text hides the function of that name.
    report.payload.parent_id = plain::text(parent_id);
    if (agent && !agent->is_null()) report.payload.agent = json_lines::to_json(*agent);
    report.payload.tool_call_id = plain::text(tool_call_id);
    report.payload.session_created = millis(session_created);
    if (!messages || messages->type() != element_type::ARRAY) return std::nullopt;

    // A fork's copies are left out.
    const simdjson::dom::array list = messages->get_array().value_unsafe();
    report.messages.reserve(list.size());
    for (element m : list) {
      // An entry that is not an object is passed over and does not refuse the report.
      if (m.type() != element_type::OBJECT) continue;
      report.messages.push_back(message(m, report.payload.session_id, captured));
      // The creation time is known only once the message is read, so a copy is added first and
      // then removed. A copy that is not plain still refuses the whole report.
      if (copied_by_fork(report.messages.back().info.time.created, report.payload.session_created)) {
        report.messages.pop_back();
      }
    }
    report.messages = in_creation_order(std::move(report.messages));
    return report;
  } catch (const NotPlain&) {
    return std::nullopt;
  }
}

}  // namespace torvel::coding_agents::agents::opencode::plain
