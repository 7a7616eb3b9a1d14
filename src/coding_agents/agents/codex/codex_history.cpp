#include "coding_agents/agents/codex/codex_history.hpp"

#include <algorithm>
#include <chrono>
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
JsonValue json_or_as_is(element v) {
  if (v.type() == element_type::STRING) {
    const std::string_view text = v.get_string().value_unsafe();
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

class RolloutReader {
 public:
  void line(element line);
  CapturedSession finish(const std::filesystem::path& path, const CodexSessionIndex& index) &&;

 private:
  RolloutTurn* find_turn(element payload);
  std::optional<Timestamp> line_time(element line) const;

  std::vector<RolloutTurn> turns_;
  std::unordered_map<std::string, std::size_t> turn_index_;
  // The first recorded call of each id, in turn order, then call order.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> call_index_;
  std::optional<std::string> session_id_;
  std::optional<JsonValue> meta_;
  TokenUsage latest_{};
  std::optional<std::size_t> current_;
};

RolloutTurn* RolloutReader::find_turn(element payload) {
  auto id = text_member(payload, "turn_id");
  if (!id) return nullptr;
  const std::string_view trimmed = base::trim(*id);
  if (trimmed.empty()) return nullptr;
  auto [it, added] = turn_index_.try_emplace(std::string(trimmed), turns_.size());
  if (added) {
    turns_.emplace_back();
    turns_.back().id = it->first;
  }
  return &turns_[it->second];
}

std::optional<Timestamp> RolloutReader::line_time(element line) const {
  auto t = text_member(line, "timestamp");
  if (!t) return std::nullopt;
  return base::parse_rfc3339(*t);
}

void RolloutReader::line(element line) {
  auto type = text_member(line, "type");
  if (!type) return;
  const std::optional<element> payload_member = member(line, "payload");
  const element payload = payload_member.value_or(element());
  const bool payload_object = payload_member && payload.type() == element_type::OBJECT;
  const std::optional<std::string_view> payload_type = payload_object ? text_member(payload, "type") : std::nullopt;

  if (*type == "session_meta") {
    if (!session_id_ && payload_object) session_id_ = non_blank_member(payload, "id");
    if (!meta_) meta_ = payload_member ? json_lines::to_json(payload) : JsonValue(nullptr);
    return;
  }
  if (*type == "turn_context") {
    if (!payload_object) return;
    RolloutTurn* turn = find_turn(payload);
    if (turn == nullptr) return;
    current_ = static_cast<std::size_t>(turn - turns_.data());
    if (auto model = non_blank_member(payload, "model")) turn->model = std::move(model);
    return;
  }
  if (*type == "token_usage_record") {
    if (!payload_object) return;
    RolloutTurn* turn = find_turn(payload);
    auto usage = object_member(payload, "usage");
    if (!usage) return;
    auto input = whole_number(member(*usage, "input_tokens"));
    auto output = whole_number(member(*usage, "output_tokens"));
    if (!input || !output || turn == nullptr) return;
    TokenUsage& sum = turn->usage_sum ? *turn->usage_sum : turn->usage_sum.emplace();
    sum.input = saturating_add(sum.input, *input);
    sum.output = saturating_add(sum.output, *output);
    sum.cache_read = saturating_add(sum.cache_read, whole_number(member(*usage, "cached_input_tokens")).value_or(0));
    sum.cache_write =
        saturating_add(sum.cache_write, whole_number(member(*usage, "cache_write_input_tokens")).value_or(0));
    return;
  }
  if (*type == "event_msg") {
    if (!payload_type) return;
    if (*payload_type == "task_started") {
      RolloutTurn* turn = find_turn(payload);
      if (turn == nullptr) return;
      turn->started_at = unix_seconds(member(payload, "started_at"));
      if (!turn->started_at) turn->started_at = line_time(line);
      if (!turn->usage_at_start) turn->usage_at_start = latest_;
      current_ = static_cast<std::size_t>(turn - turns_.data());
    } else if (*payload_type == "task_complete") {
      RolloutTurn* turn = find_turn(payload);
      if (turn == nullptr) return;
      turn->response = non_blank_member(payload, "last_agent_message");
      if (!turn->started_at) turn->started_at = unix_seconds(member(payload, "started_at"));
      turn->ended_at = unix_seconds(member(payload, "completed_at"));
      if (!turn->ended_at) turn->ended_at = line_time(line);
      turn->usage_at_end = latest_;
      turn->completed = true;
    } else if (*payload_type == "token_count") {
      if (auto usage = read_codex_token_count(line)) {
        latest_ = *usage;
        if (current_) turns_[*current_].usage_at_end = *usage;
      }
    } else if (*payload_type == "item_completed") {
      auto item = object_member(payload, "item");
      if (!item || text_member(*item, "type") != "UserMessage") return;
      RolloutTurn* turn = find_turn(payload);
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
  if (*type == "response_item") {
    if (!payload_type) return;
    if (*payload_type == "function_call" || *payload_type == "custom_tool_call") {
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
      if (arguments) call.arguments = json_or_as_is(*arguments);
      call.status = ToolCallStatus::Unknown;
      call.started_at = line_time(line);
      call.association = ToolCallAssociation::Turn;
      call.timestamp_quality = TimestampQuality::Receipt;
      call_index_.try_emplace(call.id, *current_, turn.tool_calls.size());
      auto& first = call_index_[call.id];
      if (std::make_pair(*current_, turn.tool_calls.size()) < first) first = {*current_, turn.tool_calls.size()};
      turn.tool_calls.push_back(std::move(call));
    } else if (*payload_type == "function_call_output" || *payload_type == "custom_tool_call_output") {
      auto id = text_member(payload, "call_id");
      if (!id) return;
      auto found = call_index_.find(std::string(*id));
      if (found == call_index_.end()) return;
      CodingAgentToolCall& call = turns_[found->second.first].tool_calls[found->second.second];
      std::optional<JsonValue> output;
      if (auto out = member(payload, "output")) output = json_or_as_is(*out);
      const ToolOutcome outcome =
          output ? classify_tool_status(output, std::nullopt) : ToolOutcome{ToolCallStatus::Unknown, std::nullopt};
      call.status = outcome.status;
      call.error = outcome.error;
      call.output = std::move(output);
      call.ended_at = line_time(line);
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
  json_lines::Parser parser;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The line is parsed where it lies when enough readable bytes follow it.
    const std::size_t line_end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
    auto parsed = parser.parse(line, text.size() - line_end + readable_after);
    if (!parsed || parsed->type() != element_type::OBJECT) continue;
    reader.line(*parsed);
  }
  return std::move(reader).finish(path, index);
}

static_assert(AgentFileBytes::kSpare >= simdjson::SIMDJSON_PADDING);

CapturedSession load_codex_rollout(const std::filesystem::path& path, const CodexSessionIndex& index) {
  const AgentText read = read_agent_text(path);
  return parse_codex_rollout(path, read.text, index, AgentFileBytes::kSpare);
}

}  // namespace torvel::coding_agents::agents::codex
