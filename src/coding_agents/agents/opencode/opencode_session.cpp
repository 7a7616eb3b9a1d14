/*
 * Groups OpenCode messages into turns and fills each turn with its prompt, response, tool calls
 * and model calls. A report goes through the fast reader when that accepts it, otherwise through
 * generic values that are filtered, sorted and converted here; both paths end in the same turn
 * builder. That builder needs messages in creation order, because an answer is attached only to a
 * user message already seen. It moves strings and tool states out of the messages, so they cannot
 * be used again afterwards.
 */
#include "coding_agents/agents/opencode/opencode_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/opencode/opencode_plain.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::opencode {
namespace {

// An absent time and one that cannot be represented both give the default Timestamp.
Timestamp message_instant(const std::optional<std::int64_t>& millis) {
  if (!millis) return {};
  return Timestamp::from_unix_millis(*millis).value_or(Timestamp{});
}

// When the message was created: `info.time.created`, else (only when that path is missing)
// `time.created`; nothing when that is not a whole number of milliseconds.
std::optional<std::int64_t> created_time(const JsonValue& element) {
  // Follows the keys one object at a time, giving nullptr as soon as a step is missing or is not
  // an object. A null at the end of the path is still found, so it does not trigger the fallback
  // below.
  auto at = [](const JsonValue& v, std::initializer_list<const char*> path) -> const JsonValue* {
    const JsonValue* cur = &v;
    for (const char* key : path) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(key);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
    return cur;
  };
  const JsonValue* created = at(element, {"info", "time", "created"});
  if (created == nullptr) created = at(element, {"time", "created"});
  if (created == nullptr) return std::nullopt;
  // The JSON library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below before the conversion to a signed value.
  if (created->is_number_integer() && !created->is_number_unsigned()) return created->get<std::int64_t>();
  if (created->is_number_unsigned()) {
    const auto n = created->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

// Trimmed, non-empty texts of the chosen text parts, one per line.
template <class Keep>
std::string joined_text(const std::vector<Part>& parts, Keep keep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.type != "text" || !p.text || !keep(p)) continue;
    const std::string_view t = base::trim(*p.text);
    if (t.empty()) continue;
    // The separator is added only once something has been written, so the texts " a ", " " and "b"
    // give "a" and "b" on two lines with no blank one between.
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// Accepts Unix milliseconds or RFC 3339 text. The second name is tried only when the first is
// absent: a null `start` gives nothing even if `created` holds a time.
std::optional<Timestamp> state_time(const JsonValue& time, const char* first, const char* second) {
  auto it = time.find(first);
  if (it == time.end()) it = time.find(second);
  if (it == time.end()) return std::nullopt;
  const JsonValue& v = *it;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return Timestamp::from_unix_millis(static_cast<std::int64_t>(n));
  }
  if (v.is_number_integer()) return Timestamp::from_unix_millis(v.get<std::int64_t>());
  if (v.is_string()) return base::parse_rfc3339(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Two sets of status words are accepted for the same outcomes. A missing, non-text or unfamiliar
// status gives Unknown, not an error.
ToolCallStatus state_status(const JsonValue& state) {
  auto it = state.find("status");
  if (it == state.end() || !it->is_string()) return ToolCallStatus::Unknown;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "pending") return ToolCallStatus::Pending;
  if (s == "running") return ToolCallStatus::Running;
  if (s == "completed" || s == "success") return ToolCallStatus::Succeeded;
  if (s == "error" || s == "failed") return ToolCallStatus::Failed;
  return ToolCallStatus::Unknown;
}

// Takes the part's call id, names, state and message id: each part makes one call at most.
CodingAgentToolCall tool_call(const Message& message, Part& part, std::size_t position) {
  CodingAgentToolCall call;
  // The position counts all parts of the message, not just tools, so a tool at index 2 of message
  // "m1" without an id becomes "m1:tool:2". Two such calls in one message therefore never share an
  // id.
  call.id = part.call_id ? std::move(*part.call_id) : message.info.id + ":tool:" + std::to_string(position);
  call.name = part.tool ? std::move(*part.tool) : part.name ? std::move(*part.name) : "unknown";
  call.kind = "tool";
  call.association = part.message_id ? ToolCallAssociation::Exact : ToolCallAssociation::Turn;
  call.model_call_id = std::move(part.message_id);
  if (part.state && part.state->is_object()) {
    // Input and output are moved out because they can be large; the state must not be read for
    // them again.
    JsonValue& state = *part.state;
    call.status = state_status(state);
    if (auto it = state.find("input"); it != state.end()) call.arguments = std::move(*it);
    if (auto it = state.find("output"); it != state.end()) call.output = std::move(*it);
    if (auto it = state.find("error"); it != state.end() && !it->is_null()) {
      // Error text is kept as it is; any other value is stored as compact JSON so its details are
      // not lost.
      call.error = it->is_string() ? it->get<std::string>() : base::to_compact_json(*it);
    }
    if (auto it = state.find("time"); it != state.end() && it->is_object()) {
      call.started_at = state_time(*it, "start", "created");
      call.ended_at = state_time(*it, "end", "completed");
    }
  }
  // A duration needs both stamps. A negative span is stored as 0, since converting it to the
  // unsigned field would wrap to a huge number.
  if (call.started_at && call.ended_at) {
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                base::difference(*call.started_at, *call.ended_at))
                                .count();
    call.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  // One known stamp is enough for Exact, even though the duration then stays unset.
  call.timestamp_quality =
      (call.started_at || call.ended_at) ? TimestampQuality::Exact : TimestampQuality::Unknown;
  return call;
}

// User messages' ids to their turns, the latest entry for an id winning. An answer usually
// follows its question, so the latest entry is tried first; the table is filled only when an
// answer names an earlier one.
class TurnIndex {
 public:
  // Only a view of the id is kept, so the string must stay in place and unchanged for as long as
  // the index is used.
  void set(std::string_view id, std::size_t turn) { entries_.emplace_back(id, turn); }

  std::optional<std::size_t> find(std::string_view id) {
    if (!entries_.empty() && entries_.back().first == id) return entries_.back().second;
    // Resumes where the last fill stopped, so each entry enters the table once. Entries go in by
    // age, which lets a later turn for the same id overwrite an earlier one.
    for (; mapped_ < entries_.size(); ++mapped_) table_[entries_[mapped_].first] = entries_[mapped_].second;
    auto it = table_.find(id);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // In the order they were set; the last one serves the quick check in find.
  std::vector<std::pair<std::string_view, std::size_t>> entries_;
  std::unordered_map<std::string_view, std::size_t> table_;
  std::size_t mapped_ = 0;  // entries already in the table
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts instead of adding, because a + b could already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The session a report names: its id and, for a subagent's, its parent.
CapturedSession session_of(const HookPayload& payload) {
  CapturedSession session;
  session.session_id = payload.session_id;
  // The agent matters only when there is a parent. It may be a plain name or an object with a text
  // `name`; any other shape leaves the type unset.
  if (payload.parent_id) {
    std::optional<std::string> agent_type;
    if (payload.agent) {
      if (payload.agent->is_string()) {
        agent_type = payload.agent->get<std::string>();
      } else if (payload.agent->is_object()) {
        auto name = payload.agent->find("name");
        if (name != payload.agent->end() && name->is_string()) agent_type = name->get<std::string>();
      }
    }
    session.parent = build_session_parent(payload.session_id, *payload.parent_id, payload.tool_call_id, agent_type);
  }
  return session;
}

}  // namespace

bool copied_by_fork(std::optional<std::int64_t> message_created, std::optional<std::int64_t> session_created) {
  // Strictly earlier: a message created in the same millisecond as its session is its own. If
  // either time is unknown, the message is kept.
  return message_created && session_created && *message_created < *session_created;
}

std::uint64_t opencode_token_count(double value) {
  // NaN has to be caught first, as every comparison with it is false and it would reach the cast.
  if (std::isnan(value) || value <= 0) return 0;
  // The bound is 2^64, one more than the largest counter. Casting a double of that size or above
  // is undefined, so it is cut off here; below it the cast just truncates, 3.9 to 3.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

CapturedSession parse_opencode_session(std::string_view report, std::size_t readable_after,
                                       const CapturedTurns& captured) {
  // A long session's report is read straight into messages; anything unusual goes to the
  // general reader, which gives the same turns or the error.
  if (auto plain = plain::read_report(report, readable_after, captured)) {
    CapturedSession session = session_of(plain->payload);
    add_opencode_turns(session, std::move(plain->messages));
    return session;
  }
  // Payload errors and message errors both leave from this path. `captured` is not used here, so
  // tool states are kept for every turn.
  return opencode_session_from_payload(read_opencode_payload(report));
}

CapturedSession opencode_session_from_payload(HookPayload payload) {
  CapturedSession session = session_of(payload);

  // Stable order by creation time; undated messages first. A fork's copies of its parent's
  // messages are left out: their turns belong to the parent.
  std::vector<std::pair<std::int64_t, const JsonValue*>> order;
  order.reserve(payload.messages.size());
  for (const auto& m : payload.messages) {
    const std::optional<std::int64_t> created = created_time(m);
    if (copied_by_fork(created, payload.session_created)) continue;
    // The pointers refer to elements of `payload`, which this function owns and leaves unchanged
    // until the messages are converted. An undated message gets key 0.
    order.emplace_back(created.value_or(0), &m);
  }
  // Stability keeps the report's order among equal keys: times 5, none, 5 become none, then the
  // first 5, then the second.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Message> messages;
  messages.reserve(order.size());
  // Both message forms update this id, so a flat answer can follow a user message of either form.
  // It is right only because the loop runs in creation order.
  std::optional<std::string> latest_user;
  for (const auto& [key, element] : order) {
    if (!element->is_object()) continue;
    // The presence of `info` alone picks the form. A malformed element with it throws, while one
    // without it is converted leniently or skipped.
    if (element->contains("info")) {
      Message m = read_opencode_message(*element);
      if (m.info.role == "user") latest_user = m.info.id;
      messages.push_back(std::move(m));
    } else if (auto m = convert_flat_message(*element, latest_user)) {
      if (m->info.role == "user") latest_user = m->info.id;
      messages.push_back(std::move(*m));
    }
  }
  add_opencode_turns(session, std::move(messages));
  return session;
}

// Works in one pass, so an answer that comes before its user message finds no turn and is dropped.
void add_opencode_turns(CapturedSession& session, std::vector<Message> messages) {
  std::vector<CapturedTurn>& turns = session.turns;
  // The index holds views of user ids inside `messages`. That holds because the vector is not
  // resized and only answers have their id moved out.
  TurnIndex turn_of;  // ids of `messages`
  for (Message& m : messages) {
    if (m.info.role == "user") {
      // Text marked ignored or synthetic was not typed as a prompt, so it cannot open a turn by
      // itself.
      std::string prompt = joined_text(m.parts, [](const Part& p) { return !p.ignored && !p.synthetic; });
      if (!prompt.empty()) {
        CapturedTurn turn;
        turn.id = m.info.id;
        turn.prompt = std::move(prompt);
        turn.started_at = turn.ended_at = message_instant(m.info.time.created);
        turns.push_back(std::move(turn));
        // An index is stored instead of a pointer, because adding further turns may reallocate the
        // vector.
        turn_of.set(m.info.id, turns.size() - 1);
      } else if (!turns.empty() && std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) {
                   return p.type == "text" && p.synthetic;
                 })) {
        // Text the agent added itself: its answers continue the last turn.
        turn_of.set(m.info.id, turns.size() - 1);
      }
      continue;
    }
    // Summaries and answers without a parent add nothing to a turn, not even their token counts.
    if (m.info.role != "assistant" || m.info.summary || !m.info.parent_id) continue;
    const std::optional<std::size_t> found = turn_of.find(*m.info.parent_id);
    if (!found) continue;
    // This reference stays valid for the rest of the step, since only user messages add turns.
    CapturedTurn& turn = turns[*found];
    const Timestamp start = message_instant(m.info.time.created);
    const Timestamp end = message_instant(m.info.time.completed ? m.info.time.completed : m.info.time.created);
    // The end only moves forward, so an answer that finished earlier than another cannot shorten
    // the turn.
    if (end > turn.ended_at) turn.ended_at = end;

    for (std::size_t i = 0; i < m.parts.size(); ++i) {
      if (m.parts[i].type == "tool") turn.tool_calls.push_back(tool_call(m, m.parts[i], i));
    }
    // An answer that stopped to call tools is not the final reply, so its text is passed over.
    // Among the rest the last non-empty text wins; a missing `finish` counts as final.
    if (!m.info.has_error && m.info.finish != "tool-calls") {
      std::string response = joined_text(m.parts, [](const Part& p) { return !p.ignored; });
      if (!response.empty()) turn.response = std::move(response);
    }

    // The tool calls above name their message by its id: it moves only now.
    CodingAgentLlmCall call;
    call.id = std::move(m.info.id);
    call.provider = m.info.provider_id ? std::move(*m.info.provider_id) : "unknown";
    call.model = m.info.model_id ? std::move(*m.info.model_id) : "unknown";
    call.input_tokens = opencode_token_count(m.info.tokens.input);
    // Reasoning is counted as output. Each count is truncated before the sum, so 10.7 and 5.5 give
    // 15, not 16.
    call.output_tokens =
        saturating_add(opencode_token_count(m.info.tokens.output), opencode_token_count(m.info.tokens.reasoning));
    call.cache_read_tokens = opencode_token_count(m.info.tokens.cache_read);
    call.cache_creation_tokens = opencode_token_count(m.info.tokens.cache_write);
    call.started_at = start;
    call.ended_at = end;
    turn.llm_calls.push_back(std::move(call));
  }
  // Left until the end because any later message may still add to an earlier turn. It applies to
  // all turns of the session, including those present before this call.
  std::erase_if(turns, [](const CapturedTurn& t) { return !t.completed(); });
}

}  // namespace torvel::coding_agents::agents::opencode
