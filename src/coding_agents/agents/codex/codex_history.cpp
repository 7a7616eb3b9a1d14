#include "coding_agents/agents/codex/codex_history.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TORVEL_ROLLOUT_SSE2 1
#endif

#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/agent_file.hpp"
#include "coding_agents/agents/codex/codex_rollout.hpp"
#include "coding_agents/agents/json_lines.hpp"
#include "coding_agents/capture/capture_helpers.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::codex {
namespace {

using json_lines::member;
using json_lines::members;
using json_lines::text_member;
using json_lines::whole_number;
using simdjson::dom::element;
using simdjson::dom::element_type;

struct RolloutTurn {
  std::string id;
  std::optional<TokenUsage> usage_at_start;
  std::optional<TokenUsage> usage_at_end;
  std::optional<TokenUsage> usage_sum;     // of its "token_usage_record" lines
  std::optional<TokenUsage> usage_of_turn; // the last one's `turn_token_usage`
  // The counters before the answer that its first token count counts, where that count tells.
  std::optional<TokenUsage> usage_before_counts;
  bool counted = false;  // a token count was seen in the turn
  std::optional<std::string> prompt;
  std::optional<std::string> response;
  std::optional<std::string> model;
  std::vector<CodingAgentToolCall> tool_calls;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  bool completed = false;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

std::optional<std::string_view> text_of(std::optional<element> v) {
  if (!v || v->type() != element_type::STRING) return std::nullopt;
  return v->get_string().value_unsafe();
}

std::optional<std::string> non_blank_of(std::optional<element> v) {
  auto t = text_of(v);
  if (!t) return std::nullopt;
  return non_blank_text(*t);
}

// The members of a payload that the line kinds read, found in one walk over it, each as
// json_lines::member finds it (the last of repeated names).
struct PayloadMembers {
  std::optional<element> type, turn_id, id, model, started_at, completed_at, last_agent_message, item, usage,
      call_id, name, arguments, input, output;
};

PayloadMembers payload_members(element payload) {
  PayloadMembers m;
  const simdjson::dom::object fields = payload.get_object().value_unsafe();
  for (auto field : fields) {
    const std::string_view key = field.key;
    std::optional<element>* slot = nullptr;
    switch (key.size()) {
      case 2:
        if (key == "id") slot = &m.id;
        break;
      case 4:
        if (key == "type") slot = &m.type;
        else if (key == "name") slot = &m.name;
        else if (key == "item") slot = &m.item;
        break;
      case 5:
        if (key == "model") slot = &m.model;
        else if (key == "input") slot = &m.input;
        else if (key == "usage") slot = &m.usage;
        break;
      case 6:
        if (key == "output") slot = &m.output;
        break;
      case 7:
        if (key == "turn_id") slot = &m.turn_id;
        else if (key == "call_id") slot = &m.call_id;
        break;
      case 9:
        if (key == "arguments") slot = &m.arguments;
        break;
      case 10:
        if (key == "started_at") slot = &m.started_at;
        break;
      case 12:
        if (key == "completed_at") slot = &m.completed_at;
        break;
      case 18:
        if (key == "last_agent_message") slot = &m.last_agent_message;
        break;
      default:
        break;
    }
    if (slot != nullptr) *slot = field.value;
  }
  return m;
}

// Whole Unix seconds.
std::optional<Timestamp> unix_seconds(std::optional<element> v) {
  if (!v || v->type() != element_type::INT64) {
    if (v && v->type() == element_type::UINT64) {
      const auto n = v->get_uint64().value_unsafe();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Timestamp::make(static_cast<std::int64_t>(n));
      }
    }
    return std::nullopt;
  }
  return Timestamp::make(v->get_int64().value_unsafe());
}

// A text holding JSON becomes that value; anything else stays as it is.
JsonValue json_or_as_is(element v, json_lines::DocumentParser& documents) {
  if (v.type() == element_type::STRING) {
    const std::string_view text = v.get_string().value_unsafe();
    // base::parse_json refuses at once a text whose first character after white space starts no
    // value: such a text (most tool output) is kept without trying it.
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || std::string_view("{[\"-0123456789tfn").find(text[first]) == std::string_view::npos) {
      return JsonValue(std::string(text));
    }
    if (auto fast = documents.fast(text)) return json_lines::to_json(*fast);
    try {
      return base::parse_json(text);
    } catch (const base::Error&) {
      return JsonValue(std::string(text));
    }
  }
  return json_lines::to_json(v);
}

// The fallback session id: Codex names rollouts "rollout-{time}-{uuid}.jsonl".
std::string fallback_session_id(const std::filesystem::path& path) {
  const std::string stem = path.stem().native();
  if (!base::is_valid_utf8(stem)) return "";
  constexpr std::size_t kUuid = 36;
  if (stem.size() > kUuid && (static_cast<unsigned char>(stem[stem.size() - kUuid]) & 0xC0) != 0x80) {
    return stem.substr(stem.size() - kUuid);
  }
  return stem;
}

// What the value of a "type" member names, for the choice of lines to parse.
enum class TypeName { Other, Read, ItemCompleted, UserMessage };

// The value after the `"type"` that starts at `at`, when it is a member's name followed by a
// text: whether that text is one of the type names read.
TypeName type_value(std::string_view line, std::size_t at) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t i = at + 6;
  while (i < line.size() && white(line[i])) ++i;
  if (i >= line.size() || line[i] != ':') return TypeName::Other;
  ++i;
  while (i < line.size() && white(line[i])) ++i;
  if (i + 1 >= line.size() || line[i] != '"') return TypeName::Other;
  const std::string_view value = line.substr(i);
  auto any = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      if (value.starts_with(name)) return true;
    }
    return false;
  };
  switch (value[1]) {
    case 't':
      return any({"\"task_started\"", "\"task_complete\"", "\"token_count\"", "\"turn_context\"",
                  "\"token_usage_record\""})
                 ? TypeName::Read
                 : TypeName::Other;
    case 'f':
      return any({"\"function_call\"", "\"function_call_output\""}) ? TypeName::Read : TypeName::Other;
    case 'c':
      return any({"\"custom_tool_call\"", "\"custom_tool_call_output\""}) ? TypeName::Read : TypeName::Other;
    case 's':
      return any({"\"session_meta\""}) ? TypeName::Read : TypeName::Other;
    case 'i':
      return any({"\"item_completed\""}) ? TypeName::ItemCompleted : TypeName::Other;
    case 'U':
      return any({"\"UserMessage\""}) ? TypeName::UserMessage : TypeName::Other;
    default:
      return TypeName::Other;
  }
}

// Whether a line can be one the reader takes. A line is read only for a type name it reads, which
// then stands as the text of a "type" member: `"type"`, JSON white space, ':', white space and the
// name in quotes ("item_completed" only beside a "UserMessage" one), unless a backslash-u escape
// spells a name or the key. So a line that holds neither is skipped unparsed, as it would be
// skipped after parsing. Lines are searched 16 bytes at a time for the 'y' of a `"type"` key and
// for backslashes; Codex writes the types near the start of a line, so a line that is read is
// told early.
bool may_be_read(std::string_view line) {
  const char* const p = line.data();
  const std::size_t n = line.size();
  bool item_completed = false;
  bool user_message = false;
  // Whether the candidate at `i` (a 'y' or a backslash) settles that the line is read.
  auto read_at = [&](std::size_t i) {
    if (p[i] == '\\') return i + 1 < n && p[i + 1] == 'u';
    if (i < 2 || n - i < 4 || std::memcmp(p + i - 2, "\"type\"", 6) != 0) return false;
    switch (type_value(line, i - 2)) {
      case TypeName::Read:
        return true;
      case TypeName::ItemCompleted:
        item_completed = true;
        break;
      case TypeName::UserMessage:
        user_message = true;
        break;
      case TypeName::Other:
        break;
    }
    return item_completed && user_message;
  };
  std::size_t i = 0;
#ifdef TORVEL_ROLLOUT_SSE2
  const __m128i y = _mm_set1_epi8('y');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, y), _mm_cmpeq_epi8(bytes, backslash))));
    for (; mask != 0; mask &= mask - 1) {
      if (read_at(i + static_cast<std::size_t>(std::countr_zero(mask)))) return true;
    }
  }
#endif
  for (; i < n; ++i) {
    if ((p[i] == 'y' || p[i] == '\\') && read_at(i)) return true;
  }
  return false;
}

// Maps keyed by text that are looked up by a view of it, without a copy.
// Not noexcept: so the maps keep each key's hash, and neither a look-up walking a bucket nor a
// rehash hashes the stored keys again.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

class RolloutReader {
 public:
  // Lines of the file; `readable_after` bytes after `lines` may be read by the parser.
  void lines(std::string_view lines, std::size_t readable_after);
  void line_value(element line);
  CapturedSession finish(const std::filesystem::path& path, const CodexSessionIndex& index) &&;

 private:
  RolloutTurn* find_turn(std::optional<element> turn_id);

  // A deque: a turn never moves, so the index can name it by a view of its id.
  std::deque<RolloutTurn> turns_;
  std::unordered_map<std::string_view, std::size_t, TextHash> turn_index_;
  // The first recorded call of each id, in turn order, then call order.
  TextMap<std::pair<std::size_t, std::size_t>> call_index_;
  std::optional<std::string> session_id_;
  std::optional<JsonValue> meta_;
  std::optional<TokenUsage> latest_;  // the last token count
  bool fork_ = false;  // its counters continue from another session's
  std::optional<std::size_t> current_;
  std::size_t last_found_ = 0;  // the turn find_turn gave last (none while turns_ is empty)
  json_lines::Parser parser_;
  json_lines::DocumentParser documents_;  // texts holding JSON
};

void RolloutReader::lines(std::string_view text, std::size_t readable_after) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = base::next_line(text, pos);
    if (line.empty() || !may_be_read(line)) continue;
    // The line is parsed where it lies when enough readable bytes follow it.
    const std::size_t line_end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
    auto parsed = parser_.parse(line, text.size() - line_end + readable_after);
    if (!parsed || parsed->type() != element_type::OBJECT) continue;
    line_value(*parsed);
  }
}

RolloutTurn* RolloutReader::find_turn(std::optional<element> turn_id) {
  if (!turn_id || turn_id->type() != element_type::STRING) return nullptr;
  std::string_view trimmed = turn_id->get_string().value_unsafe();
  // No ASCII byte above the space is white space: most ids need no decoding to trim.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  if (trimmed.empty() || !plain(trimmed.front()) || !plain(trimmed.back())) trimmed = base::trim(trimmed);
  if (trimmed.empty()) return nullptr;
  // The lines of a turn mostly follow each other: the turn found last is tried first.
  if (last_found_ < turns_.size() && turns_[last_found_].id == trimmed) return &turns_[last_found_];
  auto it = turn_index_.find(trimmed);
  if (it == turn_index_.end()) {
    turns_.emplace_back().id = trimmed;
    it = turn_index_.emplace(turns_.back().id, turns_.size() - 1).first;
  }
  last_found_ = it->second;
  return &turns_[it->second];
}

// A line's own time: its `timestamp`.
std::optional<Timestamp> line_time(std::optional<element> timestamp) {
  if (!timestamp || timestamp->type() != element_type::STRING) return std::nullopt;
  return base::parse_rfc3339(timestamp->get_string().value_unsafe());
}

void RolloutReader::line_value(element line) {
  const auto [type_member, payload_member, timestamp] = members(line, "type", "payload", "timestamp");
  if (!type_member || type_member->type() != element_type::STRING) return;
  const std::string_view type = type_member->get_string().value_unsafe();
  const element payload = payload_member.value_or(element());
  const bool payload_object = payload_member && payload.type() == element_type::OBJECT;
  const PayloadMembers m = payload_object ? payload_members(payload) : PayloadMembers{};
  const std::optional<element>& turn_id = m.turn_id;
  // Empty when not text: no type read is empty.
  const std::string_view payload_type = text_of(m.type).value_or(std::string_view());

  if (type == "session_meta") {
    if (!session_id_ && payload_object) session_id_ = non_blank_of(m.id);
    if (!meta_) {
      meta_ = payload_member ? json_lines::to_json(payload) : JsonValue(nullptr);
      fork_ = codex_session_is_fork(*meta_);
    }
    return;
  }
  if (type == "turn_context") {
    if (!payload_object) return;
    RolloutTurn* turn = find_turn(turn_id);
    if (turn == nullptr) return;
    current_ = last_found_;
    if (auto model = non_blank_of(m.model)) turn->model = std::move(model);
    return;
  }
  if (type == "token_usage_record") {
    if (!payload_object) return;
    RolloutTurn* turn = find_turn(turn_id);
    if (turn == nullptr) return;
    turn->usage_of_turn = read_codex_usage(member(payload, "turn_token_usage"));
    const auto usage = read_codex_usage(m.usage);
    if (!usage) return;
    TokenUsage& sum = turn->usage_sum ? *turn->usage_sum : turn->usage_sum.emplace();
    sum.input = saturating_add(sum.input, usage->input);
    sum.output = saturating_add(sum.output, usage->output);
    sum.cache_read = saturating_add(sum.cache_read, usage->cache_read);
    sum.cache_write = saturating_add(sum.cache_write, usage->cache_write);
    return;
  }
  if (type == "event_msg") {
    if (payload_type.empty()) return;
    if (payload_type == "task_started") {
      RolloutTurn* turn = find_turn(turn_id);
      if (turn == nullptr) return;
      turn->started_at = unix_seconds(m.started_at);
      if (!turn->started_at) turn->started_at = line_time(timestamp);
      // A session's first turn starts from zero; a fork's, from the parent's total, which only
      // counts that its rollout took over from the parent hold.
      if (!turn->usage_at_start && (latest_ || !fork_)) turn->usage_at_start = latest_.value_or(TokenUsage{});
      current_ = last_found_;
    } else if (payload_type == "task_complete") {
      RolloutTurn* turn = find_turn(turn_id);
      if (turn == nullptr) return;
      turn->response = non_blank_of(m.last_agent_message);
      if (!turn->started_at) turn->started_at = unix_seconds(m.started_at);
      turn->ended_at = unix_seconds(m.completed_at);
      if (!turn->ended_at) turn->ended_at = line_time(timestamp);
      turn->usage_at_end = latest_;
      turn->completed = true;
    } else if (payload_type == "token_count") {
      if (auto usage = read_codex_token_counters(payload)) {
        latest_ = *usage;
        if (current_) {
          RolloutTurn& turn = turns_[*current_];
          if (!turn.counted) turn.usage_before_counts = read_codex_counters_before(payload);
          turn.counted = true;
          turn.usage_at_end = *usage;
        }
      }
    } else if (payload_type == "item_completed") {
      const auto& item = m.item;
      if (!item || item->type() != element_type::OBJECT || text_member(*item, "type") != "UserMessage") return;
      RolloutTurn* turn = find_turn(turn_id);
      auto content = member(*item, "content");
      if (!content || content->type() != element_type::ARRAY) return;
      std::string joined;
      bool any = false;
      const simdjson::dom::array blocks = content->get_array().value_unsafe();
      for (element block : blocks) {
        auto block_type = text_member(block, "type");
        auto text = text_member(block, "text");
        if (!block_type || !text || !base::ascii_iequals(*block_type, "text")) continue;
        if (any) joined += '\n';
        joined += *text;
        any = true;
      }
      auto prompt = non_blank_text(std::string_view(joined));
      if (!prompt || turn == nullptr) return;
      turn->prompt = turn->prompt ? *turn->prompt + "\n\n" + *prompt : *prompt;
    }
    return;
  }
  if (type == "response_item") {
    if (payload_type.empty()) return;
    if (payload_type == "function_call" || payload_type == "custom_tool_call") {
      if (!current_) return;
      auto id = non_blank_of(m.call_id);
      if (!id) return;
      RolloutTurn& turn = turns_[*current_];
      CodingAgentToolCall call;
      call.id = std::move(*id);
      call.name = non_blank_of(m.name).value_or("unknown");
      call.kind = "tool";
      const auto& arguments = m.arguments ? m.arguments : m.input;
      if (arguments) call.arguments = json_or_as_is(*arguments, documents_);
      call.status = ToolCallStatus::Unknown;
      call.started_at = line_time(timestamp);
      call.association = ToolCallAssociation::Turn;
      call.timestamp_quality = TimestampQuality::Receipt;
      const std::pair<std::size_t, std::size_t> at{*current_, turn.tool_calls.size()};
      if (auto [first, fresh] = call_index_.try_emplace(call.id, at); !fresh && at < first->second) first->second = at;
      turn.tool_calls.push_back(std::move(call));
    } else if (payload_type == "function_call_output" || payload_type == "custom_tool_call_output") {
      auto id = text_of(m.call_id);
      if (!id) return;
      auto found = call_index_.find(*id);
      if (found == call_index_.end()) return;
      CodingAgentToolCall& call = turns_[found->second.first].tool_calls[found->second.second];
      std::optional<JsonValue> output;
      if (m.output) output = json_or_as_is(*m.output, documents_);
      const ToolOutcome outcome =
          output ? classify_tool_status(output, std::nullopt) : ToolOutcome{ToolCallStatus::Unknown, std::nullopt};
      call.status = outcome.status;
      call.error = outcome.error;
      call.output = std::move(output);
      call.ended_at = line_time(timestamp);
      call.duration_ms.reset();
      if (call.started_at && call.ended_at) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(base::difference(*call.started_at, *call.ended_at))
                .count();
        call.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
      }
    }
  }
}

CapturedSession RolloutReader::finish(const std::filesystem::path& path, const CodexSessionIndex& index) && {
  CapturedSession session;
  session.turns.reserve(turns_.size());
  session.session_id = session_id_ ? *session_id_ : fallback_session_id(path);
  std::optional<std::string> provider;
  if (meta_ && meta_->is_object()) {
    if (auto it = meta_->find("model_provider"); it != meta_->end() && it->is_string()) {
      provider = non_blank_text(std::string_view(it->get_ref<const std::string&>()));
    }
  }
  if (meta_) session.parent = codex_subagent_parent(session.session_id, *meta_);
  if (!session.parent) {
    if (auto it = index.parents.find(session.session_id); it != index.parents.end()) {
      session.parent = build_session_parent(session.session_id, it->second, std::nullopt, std::nullopt);
    }
  }
  if (auto it = index.titles.find(session.session_id); it != index.titles.end()) session.title = it->second;

  for (RolloutTurn& t : turns_) {
    if (!t.completed) continue;
    const std::optional<Timestamp> start = t.started_at ? t.started_at : t.ended_at;
    if (!start) continue;
    const Timestamp end = t.ended_at && *t.ended_at > *start ? *t.ended_at : *start;
    if (!t.prompt) continue;
    // The turn's own usage where the rollout records it; the session's counters only where not.
    TokenUsage counters{};
    if (t.usage_of_turn) {
      counters = *t.usage_of_turn;
    } else if (t.usage_sum) {
      counters = *t.usage_sum;
    } else if (t.usage_at_end && (t.usage_before_counts || t.usage_at_start)) {
      counters = usage_difference(t.usage_before_counts ? *t.usage_before_counts : *t.usage_at_start, *t.usage_at_end);
    }
    const std::string model = t.model.value_or("unknown");
    CodingAgentLlmCall call;
    call.id.reserve(session.session_id.size() + t.id.size() + 5);
    call.id.append(session.session_id).append(":").append(t.id).append(":llm");
    call.provider = normalize_provider(model, provider);
    call.model = model;
    call.input_tokens = floored_sub(floored_sub(counters.input, counters.cache_read), counters.cache_write);
    call.output_tokens = counters.output;
    call.cache_read_tokens = counters.cache_read;
    call.cache_creation_tokens = counters.cache_write;
    call.started_at = *start;
    call.ended_at = end;

    CapturedTurn turn;
    turn.id = std::move(t.id);
    turn.prompt = std::move(*t.prompt);
    turn.response = std::move(t.response);
    turn.llm_calls.push_back(std::move(call));
    turn.tool_calls = std::move(t.tool_calls);
    turn.started_at = *start;
    turn.ended_at = end;
    session.turns.push_back(std::move(turn));
  }
  return session;
}

}  // namespace

CapturedSession parse_codex_rollout(const std::filesystem::path& path, std::string_view text,
                                    const CodexSessionIndex& index, std::size_t readable_after) {
  RolloutReader reader;
  reader.lines(text, readable_after);
  return std::move(reader).finish(path, index);
}

static_assert(AgentFileBytes::kSpare >= simdjson::SIMDJSON_PADDING);

CapturedSession load_codex_rollout(const std::filesystem::path& path, const CodexSessionIndex& index) {
  // A block that stays in the core's cache from the kernel's copy to the scan and the parse.
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  RolloutReader reader;
  // Each line read is parsed, and a line that is not UTF-8 is no JSON: it alone is passed over.
  read_agent_lines(path, [&](std::string_view block) { reader.lines(block, AgentFileBytes::kSpare); }, kBlock,
                   LineText::Unchecked);
  return std::move(reader).finish(path, index);
}

}  // namespace torvel::coding_agents::agents::codex
