/*
 * Applies one hook event to the record of its generation kept on disk and, once that record is
 * complete, turns it into a session with a single turn. capture_cursor_hook parses the payload,
 * opens the slot for the conversation and generation, loads what earlier calls saved, applies the
 * event, tests for completeness and writes the record back. The generation's state passes between
 * calls only through that file. The parent chat is looked up last, after the slot is released and
 * only when a turn came out.
 */
#include "coding_agents/agents/cursor/cursor_hook.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/agents/codex/pending_turn_store.hpp"
#include "coding_agents/agents/cursor/cursor_store.hpp"
#include "coding_agents/agents/hook_payload.hpp"
#include "coding_agents/capture/capture_helpers.hpp"
#include "coding_agents/events/event_validation.hpp"

namespace torvel::coding_agents::agents::cursor {
namespace {

// An optional field that may also be given under `alias`; giving both is a repeated key.
template <class T>
std::optional<T> opt_with_alias(base::ObjectReader& r, const JsonValue& object, std::string_view key,
                                std::string_view alias) {
  const bool has_key = object.contains(key);
  if (has_key && object.contains(alias)) throw base::Error("duplicate field `" + std::string(key) + "`");
  // Only the spelling that is present is read; with neither, the alias is asked for and found
  // absent.
  return r.opt<T>(has_key ? key : alias);
}

// The two ids and the event name are required, because they choose the slot and the step to apply.
// The rest is optional, so one type serves all events, and each step checks for the fields it
// needs.
HookPayload read_payload(base::JsonView v) {
  base::ObjectReader r(v, "struct HookPayload");
  const JsonValue& j = v.json();
  HookPayload p;
  p.conversation_id = r.req<std::string>("conversation_id");
  p.generation_id = r.req<std::string>("generation_id");
  p.hook_event_name = r.req<std::string>("hook_event_name");
  p.prompt = r.opt<std::string>("prompt");
  p.text = r.opt<std::string>("text");
  p.model_id = r.opt<std::string>("model_id");
  p.model = r.opt<std::string>("model");
  p.input_tokens = r.opt<std::uint64_t>("input_tokens");
  p.output_tokens = r.opt<std::uint64_t>("output_tokens");
  p.cache_read_tokens = r.opt<std::uint64_t>("cache_read_tokens");
  p.cache_write_tokens = r.opt<std::uint64_t>("cache_write_tokens");
  p.status = r.opt<std::string>("status");
  p.tool_use_id = r.opt<std::string>("tool_use_id");
  p.tool_name = opt_with_alias<std::string>(r, j, "name", "tool_name");
  p.tool_input = storable_tool_value(opt_with_alias<JsonValue>(r, j, "input", "tool_input"));
  p.tool_output = storable_tool_value(opt_with_alias<JsonValue>(r, j, "output", "tool_output"));
  p.error_message = r.opt<JsonValue>("error_message");
  p.error = r.opt<JsonValue>("error");
  p.failure_type = r.opt<std::string>("failure_type");
  p.duration_ms = r.opt<double>("duration_ms");
  p.duration = r.opt<double>("duration");
  p.is_interrupt = r.opt<bool>("is_interrupt");
  r.finish();
  return p;
}

// The steps a hook name can stand for. kPostTool and kPostToolFailure share one handler and differ
// only in its failure flag.
enum class Event { kPrompt, kResponse, kPreTool, kPostTool, kPostToolFailure, kStop };

// Names match exactly, case included, under two spellings for each event. An unknown name gives
// none: the caller then leaves the pending record unchanged and returns no turn, but does not
// fail.
std::optional<Event> event_of(std::string_view name) {
  if (name == "beforeSubmitPrompt" || name == "UserPromptSubmit") return Event::kPrompt;
  if (name == "afterAgentResponse" || name == "AgentResponse") return Event::kResponse;
  if (name == "preToolUse" || name == "PreToolUse") return Event::kPreTool;
  if (name == "postToolUse" || name == "PostToolUse") return Event::kPostTool;
  if (name == "postToolUseFailure" || name == "PostToolUseFailure") return Event::kPostToolFailure;
  if (name == "stop" || name == "Stop") return Event::kStop;
  return std::nullopt;
}

// A call in one of these states holds back completed_turn; a completed stop event clears them to
// Unknown for that reason.
bool still_running(ToolCallStatus s) { return s == ToolCallStatus::Pending || s == ToolCallStatus::Running; }

// Milliseconds as Cursor reports them: not finite gives none, negative 0, halves away from
// zero, at most the largest unsigned 64-bit count.
std::optional<std::uint64_t> reported_duration(const HookPayload& p) {
  // A duration_ms that is present wins outright: if it is not finite the result is none, even when
  // duration holds a usable number.
  const std::optional<double> value = p.duration_ms ? p.duration_ms : p.duration;
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // For example -3.2 becomes 0 and 2.5 becomes 3.
  const double rounded = std::round(std::max(*value, 0.0));
  // The bound is 2^64, which a double holds exactly, while UINT64_MAX has no exact double.
  // Converting a value at or above it to the integer type would be undefined behaviour, so it is
  // capped before the cast.
  if (rounded >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(rounded);
}

// The most detailed source wins: error_message, then error, then the bare failure type. The caller
// also uses the presence of a text as a sign of failure, so a failure_type alone marks a call as
// failed even on an ordinary post-tool event.
std::optional<std::string> error_text(const HookPayload& p) {
  if (p.error_message) return json_value_text(*p.error_message);
  if (p.error) return json_value_text(*p.error);
  return p.failure_type;
}

// The order of the tests is the rule: an interrupt beats any failure type, and denial beats
// timeout. A failure_type of "Permission timeout" gives Denied and "TIMEOUT" gives TimedOut, with
// or without the failure flag; an unrecognised type on a failure event gives Failed.
ToolCallStatus post_tool_status(const HookPayload& p, bool failure, bool has_error) {
  if (p.is_interrupt.value_or(false)) return ToolCallStatus::Cancelled;
  const std::string kind = base::ascii_lower(p.failure_type.value_or(""));
  if (kind.find("denied") != std::string::npos || kind.find("permission") != std::string::npos) {
    return ToolCallStatus::Denied;
  }
  if (kind.find("timeout") != std::string::npos) return ToolCallStatus::TimedOut;
  if (failure || has_error) return ToolCallStatus::Failed;
  return ToolCallStatus::Succeeded;
}

// Gives the turn only when the stop status is exactly "completed", prompt, response and both times
// are known, and no tool call is still open. Otherwise the record waits for later events. The
// values are copied, not moved, because the caller writes the record back afterwards, and a record
// read back complete gives its turn again on the next known event.
std::optional<CapturedTurn> completed_turn(const HookPayload& p, const PendingTurn& t) {
  if (t.status != "completed" || !t.prompt || !t.response || !t.started_at || !t.ended_at) return std::nullopt;
  for (const ToolCallRecord& r : t.tool_calls) {
    if (still_running(r.status)) return std::nullopt;
  }
  CapturedTurn turn;
  turn.id = p.generation_id;
  turn.prompt = *t.prompt;
  turn.response = t.response;
  // Events can be applied out of order. If the response is recorded at 10:00:01 and the prompt at
  // 10:00:02, the turn starts and ends at 10:00:01 instead of having a negative length.
  turn.started_at = std::min(*t.started_at, *t.ended_at);
  turn.ended_at = *t.ended_at;
  // One call stands for the whole generation: it shares the turn's id and time span, and carries
  // the reported token counts. A count that was not reported becomes 0, so it can't be told apart
  // from a real zero later.
  CodingAgentLlmCall call;
  call.id = p.generation_id;
  call.model = t.model.value_or("unknown");
  call.provider = provider_for_model(call.model);
  call.input_tokens = t.input_tokens.value_or(0);
  call.output_tokens = t.output_tokens.value_or(0);
  call.cache_read_tokens = t.cache_read_tokens.value_or(0);
  call.cache_creation_tokens = t.cache_write_tokens.value_or(0);
  call.started_at = turn.started_at;
  call.ended_at = turn.ended_at;
  turn.llm_calls.push_back(std::move(call));
  turn.tool_calls = cursor_tool_calls_to_event(t.tool_calls);
  return turn;
}

// Whether the chat is a subagent's: Cursor's state store first, else its CLI transcripts.
// A store that cannot be read costs only the parent, with a line on standard error.
std::optional<CodingAgentSessionParent> chat_parent(const std::string& chat) {
  if (const std::optional<Path> db_path = cursor_state_db_path()) {
    try {
      base::SqliteConnection db = base::open_sqlite_read_only(*db_path);
      // A readable row settles the question: if it names no parent the answer is none, and the
      // transcripts are not searched. They are consulted only when there is no database, no row,
      // or a value that is not JSON.
      if (std::optional<JsonValue> value = read_cursor_disk_kv(db, "composerData:" + chat)) {
        return cursor_composer_parent(chat, *value);
      }
    } catch (const base::Error& e) {
      const std::string line = "chat " + chat + ": could not tell whether it is a subagent's: " + e.format_chain() + "\n";
      std::fputs(line.c_str(), stderr);
      return std::nullopt;
    }
  }
  for (const CursorTranscriptFile& t : list_cursor_agent_transcripts(cursor_projects_dir())) {
    // The first file with this stem decides. If that one is a main transcript, the chat has no
    // parent, whatever a later file of the same name says.
    if (t.session_id != chat) continue;
    if (!t.parent_id) return std::nullopt;
    // The folder layout gives only the parent's id, so the tool call id and the subagent type stay
    // empty here.
    return build_session_parent(chat, *t.parent_id, std::nullopt, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

HookPayload parse_cursor_hook_payload(std::string_view text) {
  return read_payload(base::parse_json_document(text));
}

// The key names must match those in cursor_pending_turn_from_json, because the next hook call
// reads this text back. A key renamed on one side only would come back as absent and silently lose
// its value.
std::string write_cursor_pending_turn_json(const PendingTurn& t) {
  using agents::write_nullable;
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  write_nullable(w, "prompt", t.prompt);
  write_nullable(w, "response", t.response);
  write_nullable(w, "model", t.model);
  write_nullable(w, "input_tokens", t.input_tokens);
  write_nullable(w, "output_tokens", t.output_tokens);
  write_nullable(w, "cache_read_tokens", t.cache_read_tokens);
  write_nullable(w, "cache_write_tokens", t.cache_write_tokens);
  write_nullable(w, "started_at", t.started_at);
  write_nullable(w, "ended_at", t.ended_at);
  write_nullable(w, "status", t.status);
  w.key("tool_calls").begin_array();
  for (const ToolCallRecord& r : t.tool_calls) write_tool_call_record(w, r, true);
  w.end_array();
  w.end_object();
  return out;
}

PendingTurn cursor_pending_turn_from_json(std::string_view text) {
  const JsonValue doc = parse_pending_turn_text(text);
  base::ObjectReader r(base::JsonView(doc), "struct PendingTurn");
  PendingTurn t;
  t.prompt = r.opt<std::string>("prompt");
  t.response = r.opt<std::string>("response");
  t.model = r.opt<std::string>("model");
  t.input_tokens = r.opt<std::uint64_t>("input_tokens");
  t.output_tokens = r.opt<std::uint64_t>("output_tokens");
  t.cache_read_tokens = r.opt<std::uint64_t>("cache_read_tokens");
  t.cache_write_tokens = r.opt<std::uint64_t>("cache_write_tokens");
  t.started_at = r.opt<Timestamp>("started_at");
  t.ended_at = r.opt<Timestamp>("ended_at");
  t.status = r.opt<std::string>("status");
  t.tool_calls = read_tool_call_records(r, true);
  r.finish();
  return t;
}

// Records the result of a tool call, matched by id. Without a usable id there is nothing to match,
// so the event is dropped.
void apply_cursor_post_tool_use(PendingTurn& turn, const HookPayload& p, const Timestamp& time, bool failure) {
  const std::optional<std::string> id = non_blank_text(p.tool_use_id);
  if (!id) return;
  ToolCallRecord* r = find_tool_call_record(turn.tool_calls, *id);
  if (r == nullptr) {
    // No earlier event may have been recorded for this call, so it is built from the result's own
    // payload. The Unknown status is a placeholder that the last line of this function replaces.
    ToolCallRecord added;
    added.id = *id;
    added.name = text_or_unknown(p.tool_name);
    added.arguments = p.tool_input;
    added.status = ToolCallStatus::Unknown;
    turn.tool_calls.push_back(std::move(added));
    // Taken after the push, since growing the vector can move its elements.
    r = &turn.tool_calls.back();
  }
  // Output, error, duration and status take what the latest report says, even when it says
  // nothing: a repeat without an output clears the saved one.
  r->output = p.tool_output;
  r->error = error_text(p);
  // The hook reports every event again later: a call keeps the end it was first given.
  if (!r->ended_at) r->ended_at = time;
  r->duration_ms = reported_duration(p);
  // Comes after the error is set, because the presence of an error text is one of its inputs.
  r->status = post_tool_status(p, failure, r->error.has_value());
}

// Pairs results with records by position, so it relies on codex_tool_calls_to_event giving one
// call per record in the same order. A duration that Cursor reported replaces the one from that
// conversion; without one, the converted value stands.
std::vector<CodingAgentToolCall> cursor_tool_calls_to_event(const std::vector<ToolCallRecord>& records) {
  std::vector<CodingAgentToolCall> out = codex_tool_calls_to_event(records);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (records[i].duration_ms) out[i].duration_ms = records[i].duration_ms;
  }
  return out;
}

CapturedSession capture_cursor_hook(std::string_view payload_text, const base::Clock& clock) {
  HookPayload p;
  try {
    // Parsed before the slot is opened, so a bad payload leaves the pending file untouched.
    p = parse_cursor_hook_payload(payload_text);
  } catch (const base::Error& e) {
    throw payload_not_expected_json("Cursor", payload_text, e);
  }

  std::optional<CapturedTurn> turn;
  {
    // Held until the file is written back: the parent search below needs no lock.
    const PendingTurnSlot slot = open_pending_turn_slot("cursor", p.conversation_id, p.generation_id);
    PendingTurn pending;
    // No file means this is the first event of the generation, and the record starts empty. A read
    // or parse error leaves the function here, before anything is written.
    std::optional<std::string> bytes = with_read_context(slot.file, [&] { return read_pending_turn_file(slot); });
    if (bytes) pending = with_parse_context(slot.file, [&] { return cursor_pending_turn_from_json(*bytes); });
    const Timestamp now = clock.now();

    const std::optional<Event> event = event_of(p.hook_event_name);
    if (event) {
      switch (*event) {
        case Event::kPrompt:
          // A blank prompt keeps the one already saved. The start time is set once while the end
          // time below moves: prompts at 10:00 and 10:05 keep 10:00, responses at 10:06 and 10:09
          // end at 10:09.
          if (auto prompt = non_blank_text(p.prompt)) pending.prompt = std::move(prompt);
          if (!pending.started_at) pending.started_at = now;
          break;
        case Event::kResponse:
          if (auto text = non_blank_text(p.text)) pending.response = std::move(text);
          // A blank model_id counts as absent and falls back to model; when both are blank the
          // saved model stays.
          if (auto model = non_blank_text(p.model_id)) {
            pending.model = std::move(model);
          } else if (auto fallback = non_blank_text(p.model)) {
            pending.model = std::move(fallback);
          }
          // Counts replace the saved ones and are not added up: 100 followed by 250 leaves 250. A
          // count missing from the event keeps its earlier value.
          if (p.input_tokens) pending.input_tokens = p.input_tokens;
          if (p.output_tokens) pending.output_tokens = p.output_tokens;
          if (p.cache_read_tokens) pending.cache_read_tokens = p.cache_read_tokens;
          if (p.cache_write_tokens) pending.cache_write_tokens = p.cache_write_tokens;
          pending.ended_at = now;
          break;
        case Event::kPreTool:
          upsert_tool_call(pending, p, now);
          break;
        case Event::kPostTool:
        case Event::kPostToolFailure:
          apply_cursor_post_tool_use(pending, p, now, *event == Event::kPostToolFailure);
          break;
        case Event::kStop:
          // Assigned even when blank or absent, so a later stop event without a status takes back
          // an earlier "completed".
          pending.status = non_blank_text(p.status);
          if (pending.status == "completed") {
            for (ToolCallRecord& r : pending.tool_calls) {
              // A completed generation may leave calls without a result, and these would hold the
              // turn back. Marking them Unknown lets it through, while a late result can still
              // replace the status.
              if (still_running(r.status)) r.status = ToolCallStatus::Unknown;
            }
          }
          break;
      }
      // Tested after each known event, not just after a stop: if the stop is applied before the
      // response, it is the response that completes the turn.
      turn = completed_turn(p, pending);
    }
    // Written for unknown events and completed turns too, so a late event still finds the whole
    // record.
    write_pending_turn_file(slot, write_cursor_pending_turn_json(pending));
  }

  // Until the generation is complete the session carries only its id and an empty list of turns.
  CapturedSession session;
  session.session_id = p.conversation_id;
  if (turn) {
    session.turns.push_back(std::move(*turn));
    session.parent = chat_parent(p.conversation_id);
  }
  return session;
}

}  // namespace torvel::coding_agents::agents::cursor
