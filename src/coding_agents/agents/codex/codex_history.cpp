#include "coding_agents/agents/codex/codex_history.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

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
using json_lines::object_member;
using json_lines::text_member;
using json_lines::whole_number;
using simdjson::dom::element;
using simdjson::dom::element_type;

struct RolloutTurn {
  std::string id;
  std::optional<TokenUsage> usage_at_start;
  std::optional<TokenUsage> usage_at_end;
  std::optional<TokenUsage> usage_sum;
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

std::optional<std::string> non_blank_member(element object, std::string_view key) {
  auto t = text_member(object, key);
  if (!t) return std::nullopt;
  return non_blank_text(*t);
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

// Whether a line can be one the reader takes: only when one of the type names it reads stands in
// it as a JSON string ("item_completed" with "UserMessage"), or it holds a backslash-u escape
// that could spell one. Other lines are skipped unparsed, as they would be skipped after parsing.
bool may_be_read(std::string_view line) {
  // The names in quotes, by the position of their first '_' after the opening quote.
  static constexpr std::size_t kFirstUnderscore = 5;
  static constexpr std::string_view kNames[][4] = {
      {"\"turn_context\"", "\"task_started\"", "\"task_complete\"", "\"item_completed\""},
      {"\"token_usage_record\"", "\"token_count\""},
      {"\"custom_tool_call\"", "\"custom_tool_call_output\""},
      {"\"session_meta\""},
      {"\"function_call\"", "\"function_call_output\""},
  };
  static constexpr std::string_view kItemCompleted = kNames[0][3];
  bool item_completed = false;
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  // Every name holds a '_': each one found is tried as the first '_' of each name. Codex writes the
  // types near the start of a line, so a line that is read is told early.
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '_', static_cast<std::size_t>(end - p))));
       ++p) {
    const std::size_t at = static_cast<std::size_t>(p - begin);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const std::size_t quote = at - (kFirstUnderscore + i);
      if (at < kFirstUnderscore + i || begin[quote] != '"') continue;
      const std::string_view rest = line.substr(quote);
      for (std::string_view name : kNames[i]) {
        if (name.empty() || rest.size() < name.size() || rest[1] != name[1] || !rest.starts_with(name)) continue;
        if (name != kItemCompleted) return true;
        item_completed = true;
      }
    }
  }
  if (json_lines::has_unicode_escape(line)) return true;
  // A completed item is read only when it is the user's message.
  return item_completed && line.find("\"UserMessage\"") != std::string_view::npos;
}

// Maps keyed by text that are looked up by a view of it, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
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

  std::vector<RolloutTurn> turns_;
  TextMap<std::size_t> turn_index_;
  // The first recorded call of each id, in turn order, then call order.
  TextMap<std::pair<std::size_t, std::size_t>> call_index_;
  std::optional<std::string> session_id_;
  std::optional<JsonValue> meta_;
  TokenUsage latest_{};
  std::optional<std::size_t> current_;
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
  const std::string_view trimmed = base::trim(turn_id->get_string().value_unsafe());
  if (trimmed.empty()) return nullptr;
  auto it = turn_index_.find(trimmed);
  if (it == turn_index_.end()) {
    it = turn_index_.emplace(std::string(trimmed), turns_.size()).first;
    turns_.emplace_back();
    turns_.back().id = it->first;
  }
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
  const auto [payload_type_member, turn_id] =
      payload_object ? members(payload, "type", "turn_id") : std::array<std::optional<element>, 2>{};
  // Empty when not text: no type read is empty.
  const std::string_view payload_type = payload_type_member && payload_type_member->type() == element_type::STRING
                                            ? payload_type_member->get_string().value_unsafe()
                                            : std::string_view();

  if (type == "session_meta") {
    if (!session_id_ && payload_object) session_id_ = non_blank_member(payload, "id");
    if (!meta_) meta_ = payload_member ? json_lines::to_json(payload) : JsonValue(nullptr);
    return;
  }
  if (type == "turn_context") {
    if (!payload_object) return;
    RolloutTurn* turn = find_turn(turn_id);
    if (turn == nullptr) return;
    current_ = static_cast<std::size_t>(turn - turns_.data());
    if (auto model = non_blank_member(payload, "model")) turn->model = std::move(model);
    return;
  }
  if (type == "token_usage_record") {
    if (!payload_object) return;
    RolloutTurn* turn = find_turn(turn_id);
    auto usage = object_member(payload, "usage");
    if (!usage) return;
    const auto [in, out, cached, written] =
        members(*usage, "input_tokens", "output_tokens", "cached_input_tokens", "cache_write_input_tokens");
    const auto input = whole_number(in);
    const auto output = whole_number(out);
    if (!input || !output || turn == nullptr) return;
    TokenUsage& sum = turn->usage_sum ? *turn->usage_sum : turn->usage_sum.emplace();
    sum.input = saturating_add(sum.input, *input);
    sum.output = saturating_add(sum.output, *output);
    sum.cache_read = saturating_add(sum.cache_read, whole_number(cached).value_or(0));
    sum.cache_write = saturating_add(sum.cache_write, whole_number(written).value_or(0));
    return;
  }
  if (type == "event_msg") {
    if (payload_type.empty()) return;
    if (payload_type == "task_started") {
      RolloutTurn* turn = find_turn(turn_id);
      if (turn == nullptr) return;
      turn->started_at = unix_seconds(member(payload, "started_at"));
      if (!turn->started_at) turn->started_at = line_time(timestamp);
      if (!turn->usage_at_start) turn->usage_at_start = latest_;
      current_ = static_cast<std::size_t>(turn - turns_.data());
    } else if (payload_type == "task_complete") {
      RolloutTurn* turn = find_turn(turn_id);
      if (turn == nullptr) return;
      turn->response = non_blank_member(payload, "last_agent_message");
      if (!turn->started_at) turn->started_at = unix_seconds(member(payload, "started_at"));
      turn->ended_at = unix_seconds(member(payload, "completed_at"));
      if (!turn->ended_at) turn->ended_at = line_time(timestamp);
      turn->usage_at_end = latest_;
      turn->completed = true;
    } else if (payload_type == "token_count") {
      if (auto usage = read_codex_token_count(line)) {
        latest_ = *usage;
        if (current_) turns_[*current_].usage_at_end = *usage;
      }
    } else if (payload_type == "item_completed") {
      auto item = object_member(payload, "item");
      if (!item || text_member(*item, "type") != "UserMessage") return;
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
      auto id = non_blank_member(payload, "call_id");
      if (!id) return;
      RolloutTurn& turn = turns_[*current_];
      CodingAgentToolCall call;
      call.id = std::move(*id);
      call.name = non_blank_member(payload, "name").value_or("unknown");
      call.kind = "tool";
      auto arguments = member(payload, "arguments");
      if (!arguments) arguments = member(payload, "input");
      if (arguments) call.arguments = json_or_as_is(*arguments, documents_);
      call.status = ToolCallStatus::Unknown;
      call.started_at = line_time(timestamp);
      call.association = ToolCallAssociation::Turn;
      call.timestamp_quality = TimestampQuality::Receipt;
      call_index_.try_emplace(call.id, *current_, turn.tool_calls.size());
      auto& first = call_index_[call.id];
      if (std::make_pair(*current_, turn.tool_calls.size()) < first) first = {*current_, turn.tool_calls.size()};
      turn.tool_calls.push_back(std::move(call));
    } else if (payload_type == "function_call_output" || payload_type == "custom_tool_call_output") {
      auto id = text_member(payload, "call_id");
      if (!id) return;
      auto found = call_index_.find(*id);
      if (found == call_index_.end()) return;
      CodingAgentToolCall& call = turns_[found->second.first].tool_calls[found->second.second];
      std::optional<JsonValue> output;
      if (auto out = member(payload, "output")) output = json_or_as_is(*out, documents_);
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
    TokenUsage counters{};
    if (t.usage_at_start && t.usage_at_end && *t.usage_at_start != *t.usage_at_end) {
      counters = {floored_sub(t.usage_at_end->input, t.usage_at_start->input),
                  floored_sub(t.usage_at_end->output, t.usage_at_start->output),
                  floored_sub(t.usage_at_end->cache_read, t.usage_at_start->cache_read),
                  floored_sub(t.usage_at_end->cache_write, t.usage_at_start->cache_write)};
    } else if (t.usage_sum) {
      counters = *t.usage_sum;
    }
    const std::string model = t.model.value_or("unknown");
    CodingAgentLlmCall call;
    call.id = session.session_id + ":" + t.id + ":llm";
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
  RolloutReader reader;
  read_agent_lines(path, [&](std::string_view block) { reader.lines(block, AgentFileBytes::kSpare); });
  return std::move(reader).finish(path, index);
}

}  // namespace torvel::coding_agents::agents::codex
