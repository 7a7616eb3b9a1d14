#include "coding_agents/agents/codex/codex_hook.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/codex/pending_turn_store.hpp"
#include "coding_agents/agents/hook_payload.hpp"
#include "coding_agents/capture/capture_helpers.hpp"

namespace torvel::coding_agents::agents::codex {
namespace {

constexpr std::size_t kPayloadValues = 12;

// An optional field that may also be given under `alias`; giving both is a repeated key.
template <class T>
std::optional<T> opt_with_alias(base::ObjectReader& r, const JsonValue& object, std::string_view key,
                                std::string_view alias) {
  if (object.is_object()) {
    const bool has_key = object.contains(key);
    if (has_key && object.contains(alias)) throw base::Error("duplicate field `" + std::string(key) + "`");
    if (!has_key) return r.opt<T>(alias);
  }
  return r.opt<T>(key);
}

HookPayload read_payload(base::JsonView v) {
  const JsonValue& j = v.json();
  if (j.is_array() && j.size() < kPayloadValues) {
    throw base::Error("invalid length " + std::to_string(j.size()) + ", expected struct HookPayload with 12 elements");
  }
  base::ObjectReader r(v, "struct HookPayload", {.allow_array = true});
  HookPayload p;
  p.session_id = r.req<std::string>("session_id");
  p.turn_id = r.req<std::string>("turn_id");
  p.hook_event_name = r.req<std::string>("hook_event_name");
  p.model = r.opt<std::string>("model");
  p.prompt = r.opt<std::string>("prompt");
  p.last_assistant_message = r.opt<std::string>("last_assistant_message");
  p.transcript_path = r.opt<std::string>("transcript_path");
  p.tool_use_id = r.opt<std::string>("tool_use_id");
  p.tool_name = opt_with_alias<std::string>(r, j, "tool_name", "name");
  p.tool_input = storable_tool_value(opt_with_alias<JsonValue>(r, j, "tool_input", "input"));
  p.tool_response = storable_tool_value(opt_with_alias<JsonValue>(r, j, "tool_response", "response"));
  p.error = r.opt<JsonValue>("error");
  r.finish();
  return p;
}

TokenUsage read_usage(base::JsonView v) {
  base::ObjectReader r(v, "struct TokenUsage");
  TokenUsage u;
  u.input = r.req<std::uint64_t>("input");
  u.output = r.req<std::uint64_t>("output");
  u.cache_read = r.req<std::uint64_t>("cache_read");
  u.cache_write = r.opt<std::uint64_t>("cache_write").value_or(0);
  r.finish();
  return u;
}

void write_usage(base::JsonWriter& w, std::string_view key, const std::optional<TokenUsage>& u) {
  w.key(key);
  if (!u) {
    w.null();
    return;
  }
  w.begin_object();
  w.field("input", u->input);
  w.field("output", u->output);
  w.field("cache_read", u->cache_read);
  w.field("cache_write", u->cache_write);
  w.end_object();
}

enum class Event { kPrompt, kPreTool, kPostTool, kStop };

std::optional<Event> event_of(std::string_view name) {
  if (name == "UserPromptSubmit") return Event::kPrompt;
  if (name == "PreToolUse") return Event::kPreTool;
  if (name == "PostToolUse") return Event::kPostTool;
  if (name == "Stop") return Event::kStop;
  return std::nullopt;
}

bool still_running(ToolCallStatus s) { return s == ToolCallStatus::Pending || s == ToolCallStatus::Running; }

// The tool call's id: the trimmed `tool_use_id`, nothing when it is missing or blank.
std::optional<std::string> usable_tool_id(const HookPayload& p) { return non_blank_text(p.tool_use_id); }

void finish_tool_call(PendingTurn& turn, const HookPayload& p, const std::string& id, const Timestamp& now) {
  const ToolOutcome outcome = classify_tool_status(p.tool_response, p.error);
  ToolCallRecord* r = find_tool_call_record(turn.tool_calls, id);
  if (r == nullptr) {
    ToolCallRecord added;
    added.id = id;
    added.name = text_or_unknown(p.tool_name);
    added.arguments = p.tool_input;
    added.status = ToolCallStatus::Unknown;
    turn.tool_calls.push_back(std::move(added));
    r = &turn.tool_calls.back();
  }
  r->output = p.tool_response;
  r->error = outcome.error;
  // The hook reports every event again later: a call keeps the end it was first given.
  if (!r->ended_at) r->ended_at = now;
  r->status = outcome.status;
}

// Everything a complete turn needs but the rollout's word that it has ended.
bool has_all_parts(const PendingTurn& t) {
  if (!t.prompt || !t.response || !t.model || !t.started_at || !t.ended_at) return false;
  for (const ToolCallRecord& r : t.tool_calls) {
    if (still_running(r.status)) return false;
  }
  return true;
}

// `own`: the turn's usage as the rollout tells it; else the difference of the counters.
CapturedTurn assemble_turn(const HookPayload& p, const PendingTurn& t, const std::optional<TokenUsage>& own) {
  CapturedTurn turn;
  turn.id = p.turn_id;
  turn.prompt = *t.prompt;
  turn.response = t.response;
  turn.started_at = *t.started_at;
  turn.ended_at = *t.ended_at;

  CodingAgentLlmCall call;
  call.id = p.session_id + ":" + p.turn_id + ":llm";
  call.provider = normalize_provider(*t.model, std::nullopt);
  call.model = *t.model;
  std::optional<TokenUsage> usage = own;
  if (!usage && t.usage_at_start && t.usage_at_end) usage = usage_difference(*t.usage_at_start, *t.usage_at_end);
  if (usage) {
    auto floored = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    call.cache_read_tokens = usage->cache_read;
    call.cache_creation_tokens = usage->cache_write;
    // Codex counts cached input within the input.
    call.input_tokens = floored(floored(usage->input, usage->cache_read), usage->cache_write);
    call.output_tokens = usage->output;
  }
  call.started_at = turn.started_at;
  call.ended_at = turn.ended_at;
  turn.llm_calls.push_back(std::move(call));
  turn.tool_calls = codex_tool_calls_to_event(t.tool_calls);
  return turn;
}

}  // namespace

HookPayload parse_codex_hook_payload(std::string_view text) {
  try {
    return read_payload(base::parse_json_document(text));
  } catch (const base::Error& e) {
    throw payload_not_expected_json("Codex", text, e);
  }
}

std::string write_pending_turn_json(const PendingTurn& t) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  write_nullable(w, "prompt", t.prompt);
  write_nullable(w, "response", t.response);
  write_nullable(w, "model", t.model);
  write_nullable(w, "started_at", t.started_at);
  write_nullable(w, "ended_at", t.ended_at);
  write_usage(w, "usage_at_start", t.usage_at_start);
  write_usage(w, "usage_at_end", t.usage_at_end);
  w.key("tool_calls").begin_array();
  for (const ToolCallRecord& r : t.tool_calls) write_tool_call_record(w, r, false);
  w.end_array();
  w.end_object();
  return out;
}

PendingTurn pending_turn_from_json(std::string_view text) {
  const JsonValue doc = parse_pending_turn_text(text);
  base::ObjectReader r(base::JsonView(doc), "struct PendingTurn");
  PendingTurn t;
  t.prompt = r.opt<std::string>("prompt");
  t.response = r.opt<std::string>("response");
  t.model = r.opt<std::string>("model");
  t.started_at = r.opt<Timestamp>("started_at");
  t.ended_at = r.opt<Timestamp>("ended_at");
  t.usage_at_start = r.opt("usage_at_start", read_usage);
  t.usage_at_end = r.opt("usage_at_end", read_usage);
  t.tool_calls = read_tool_call_records(r, false);
  r.finish();
  return t;
}

CapturedSession capture_codex_hook(std::string_view payload_text, const base::Clock& clock) {
  const HookPayload p = parse_codex_hook_payload(payload_text);
  if (base::is_blank(p.session_id) || base::is_blank(p.turn_id)) {
    throw base::Error("Codex hook payload has an empty session_id or turn_id");
  }
  const std::optional<Event> event = event_of(p.hook_event_name);
  if (!event) throw base::Error("unsupported Codex hook event: " + p.hook_event_name);
  const Timestamp now = clock.now();

  // Held until this call returns: the next hook of the turn starts from what this one wrote.
  const PendingTurnSlot slot = open_pending_turn_slot("codex", p.session_id, p.turn_id);
  PendingTurn turn;
  try {
    if (std::optional<std::string> bytes = read_pending_turn_file(slot)) turn = pending_turn_from_json(*bytes);
  } catch (const base::Error&) {
    turn = PendingTurn{};  // a damaged file gives a fresh turn, and the write below replaces it
  }

  // The rollout is read at most once per call, and only where it is needed.
  std::optional<std::optional<RolloutTail>> rollout;
  auto tail = [&]() -> const std::optional<RolloutTail>& {
    if (!rollout) {
      rollout.emplace();
      if (p.transcript_path) *rollout = read_codex_rollout_tail(*p.transcript_path, p.turn_id);
    }
    return *rollout;
  };

  bool check = true;
  switch (*event) {
    case Event::kPrompt: {
      turn.prompt = non_blank_text(p.prompt);
      // Repeats of the event keep the turn's start. A rollout without a count yet has counted
      // nothing (Codex writes its first count after the first answer), but for a fork's: its
      // counts continue from the parent's total, which it does not hold.
      if (!turn.started_at && !turn.usage_at_start && tail()) {
        if (tail()->usage) {
          turn.usage_at_start = tail()->usage;
        } else {
          const std::optional<JsonValue> meta = read_codex_session_meta(*p.transcript_path);
          if (!meta || !codex_session_is_fork(*meta)) turn.usage_at_start = TokenUsage{};
        }
      }
      if (!turn.started_at) turn.started_at = now;
      break;
    }
    case Event::kPreTool: {
      const std::optional<std::string> id = usable_tool_id(p);
      if (id) start_tool_call_record(turn.tool_calls, *id, p.tool_name, p.tool_input, now);
      check = id.has_value();
      break;
    }
    case Event::kPostTool: {
      const std::optional<std::string> id = usable_tool_id(p);
      if (id) finish_tool_call(turn, p, *id, now);
      check = id.has_value();
      break;
    }
    case Event::kStop: {
      // A Stop that comes after the rollout already shows the turn's end is a repeat (or a
      // late one): the end that the turn has stays, and it only fills what is still missing.
      const bool ended = turn.ended_at && tail() && tail()->turn_finished;
      std::optional<std::string> response = non_blank_text(p.last_assistant_message);
      std::optional<std::string> model = non_blank_text(p.model);
      if (!ended) {
        turn.ended_at = now;
        turn.response = std::move(response);
        turn.model = std::move(model);
      } else {
        if (!turn.response) turn.response = std::move(response);
        if (!turn.model) turn.model = std::move(model);
      }
      turn.usage_at_end = tail() ? tail()->usage : std::nullopt;
      for (ToolCallRecord& r : turn.tool_calls) {
        if (still_running(r.status)) r.status = ToolCallStatus::Unknown;
      }
      break;
    }
  }

  // Codex runs Stop just before it writes the turn's end into the rollout, and may stop twice
  // in one turn: a turn whose rollout can be read is complete only once it holds that end.
  bool complete = check && has_all_parts(turn);
  if (complete && tail()) {
    complete = tail()->turn_finished;
    if (complete) turn.usage_at_end = tail()->usage;
  }

  write_pending_turn_file(slot, write_pending_turn_json(turn));

  CapturedSession session;
  session.session_id = p.session_id;
  if (!complete) return session;
  session.turns.push_back(assemble_turn(p, turn, tail() ? tail()->turn_usage : std::nullopt));
  if (p.transcript_path) {
    if (std::optional<JsonValue> meta = read_codex_session_meta(*p.transcript_path)) {
      std::optional<std::string> provider;
      if (meta->is_object()) {
        if (auto it = meta->find("model_provider"); it != meta->end() && it->is_string()) provider = it->get<std::string>();
      }
      CodingAgentLlmCall& call = session.turns.back().llm_calls.back();
      call.provider = normalize_provider(call.model, provider);
      session.parent = codex_subagent_parent(p.session_id, *meta);
    }
  }
  return session;
}

}  // namespace torvel::coding_agents::agents::codex
