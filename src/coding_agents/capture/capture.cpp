#include "coding_agents/capture/capture.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/capture/watermark.hpp"

namespace torvel::coding_agents {
namespace {

// Inside a queue record a tool call's arguments and output sit five levels down (record, event,
// turn, tool_calls, tool call). A value nested deeper than the record reader's limit allows
// could be queued but never read back for upload, so it travels as its own text, as an
// oversized value does.
constexpr std::size_t kToolValueMaxDepth = base::kJsonMaxDepth - 1 - 5;

std::optional<JsonValue> cap_tool_value(std::optional<JsonValue> value) {
  if (value && json_nesting_depth(*value, kToolValueMaxDepth + 1) > kToolValueMaxDepth) {
    return JsonValue(truncate_with_ellipsis(base::to_compact_json(*value), kCappedJsonBytes));
  }
  return cap_raw_json(std::move(value));
}

CodingAgentToolCall tool_call_for_event(CodingAgentToolCall out, bool content) {
  if (content) {
    out.arguments = cap_tool_value(std::move(out.arguments));
    out.output = cap_tool_value(std::move(out.output));
    if (out.raw) out.raw = truncate_with_ellipsis(*out.raw, kMaxContentBytes);
    if (out.error) out.error = truncate_with_ellipsis(*out.error, kMaxContentBytes);
  } else {
    out.arguments.reset();
    out.output.reset();
    out.raw.reset();
    out.error.reset();
  }
  return out;
}

// Takes the turn's texts and calls: each turn becomes one event, and copying a long session's
// tool outputs would cost more than building the event.
CodingAgentEventV1 build_event(std::string_view agent, const AgentState& state, const CapturedSession& session,
                               CapturedTurn&& turn) {
  const bool content = state.capture_content;
  CodingAgentEventV1 e;
  e.version = 1;
  e.event_id = stable_event_id(agent, session.session_id, turn.id);
  e.captured_at = turn.ended_at;
  e.source = {std::string(agent), state.agent_name};
  e.session.id = stable_session_id(agent, session.session_id);
  e.session.source_id = session.session_id;
  if (content && session.title) e.session.title = truncate_with_ellipsis(*session.title, kMaxIdBytes);
  e.session.parent = session.parent;
  e.turn.id = turn.id;
  if (content) {
    e.turn.prompt = std::move(turn.prompt);
    e.turn.response = std::move(turn.response);
  }
  e.turn.started_at = turn.started_at;
  e.turn.ended_at = turn.ended_at;
  e.turn.llm_calls = std::move(turn.llm_calls);
  e.turn.tool_calls.reserve(turn.tool_calls.size());
  for (auto& t : turn.tool_calls) e.turn.tool_calls.push_back(tool_call_for_event(std::move(t), content));
  e.capture_policy = content ? CapturePolicy::Content : CapturePolicy::MetadataOnly;
  return e;
}

void make_text_writable(std::string& s) {
  if (!base::is_valid_utf8(s)) s = base::utf8_lossy(s);
}
void make_text_writable(std::optional<std::string>& s) {
  if (s) make_text_writable(*s);
}
void make_value_writable(std::optional<JsonValue>& v);
JsonValue writable_value(const JsonValue& v) {
  if (v.is_string()) return base::utf8_lossy(v.get_ref<const std::string&>());
  if (v.is_array()) {
    JsonValue out = JsonValue::array();
    for (const auto& e : v) out.push_back(writable_value(e));
    return out;
  }
  if (v.is_object()) {
    JsonValue out = JsonValue::object();
    for (const auto& [k, member] : v.items()) out[base::utf8_lossy(k)] = writable_value(member);
    return out;
  }
  return v;
}
void make_value_writable(std::optional<JsonValue>& v) {
  if (v) v = writable_value(*v);
}

// A copy of an event whose texts are valid UTF-8, with U+FFFD for the bytes that were not. Only
// for quarantine: an event that cannot be written must still leave the session's way clear.
CodingAgentEventV1 writable_copy(CodingAgentEventV1 e) {
  for (auto* s : {&e.event_id, &e.source.agent_id, &e.source.agent_name, &e.session.id, &e.session.source_id,
                  &e.turn.id}) {
    make_text_writable(*s);
  }
  make_text_writable(e.session.title);
  if (auto& p = e.session.parent) {
    make_text_writable(p->source_id);
    make_text_writable(p->tool_call_id);
    make_text_writable(p->agent_type);
  }
  make_text_writable(e.turn.prompt);
  make_text_writable(e.turn.response);
  for (auto& c : e.turn.llm_calls) {
    for (auto* s : {&c.id, &c.provider, &c.model}) make_text_writable(*s);
    if (auto& a = c.accounting) {
      for (auto* s : {&a->request_id, &a->message_id, &a->speed, &a->service_tier, &a->inference_geo}) {
        make_text_writable(*s);
      }
    }
  }
  for (auto& t : e.turn.tool_calls) {
    for (auto* s : {&t.id, &t.name, &t.kind}) make_text_writable(*s);
    for (auto* s : {&t.model_call_id, &t.raw, &t.error}) make_text_writable(*s);
    make_value_writable(t.arguments);
    make_value_writable(t.output);
  }
  return e;
}

std::string quarantine_text(QueueRecord record) {
  try {
    return serialize_queue_record(record);
  } catch (const base::Error&) {
    record.event = writable_copy(std::move(record.event));
    return serialize_queue_record(record);
  }
}

}  // namespace

void print_report_line(std::string_view message, const CaptureEnv& env) {
  const std::string line = fmt::format("{} {}\n", base::format_rfc3339_offset(env.clock->now()), message);
  std::fwrite(line.data(), 1, line.size(), env.out);
  std::fflush(env.out);
}

void print_report_line(std::string_view message) { print_report_line(message, CaptureEnv{}); }

CaptureOutcome capture_session_turns(AgentKind kind, CapturedSession session,
                                     std::chrono::steady_clock::time_point deadline, bool quiet,
                                     const CaptureEnv& env) {
  const std::string_view agent = agent_id(kind);
  const auto report = [&](std::string_view message) {
    if (!quiet) print_report_line(message, env);
  };

  const IntegrationState integration = load_integration_state();
  const auto found = integration.agents.find(std::string(agent));
  if (found == integration.agents.end()) {
    throw base::Error(
        fmt::format("{} is not installed — run: torvel agents install {}", agent_display_name(kind), agent));
  }
  const AgentState& state = found->second;
  if (!state.binding) {
    throw base::Error(
        "installed integration has no cluster binding; reinstall it with: torvel agents install <agent>");
  }
  const InstallationBinding& binding = *state.binding;

  const auto state_dir = coding_agents_state_dir();
  const WatermarkPaths paths = watermark_paths(state_dir, agent, session.session_id);
  // Held until this function returns, on every path out.
  const base::FileLock lock = lock_watermark(paths.lock, deadline, *env.steady, *env.sleeper);
  move_legacy_watermark(paths);

  std::vector<CapturedTurn*> completed;
  for (auto& turn : session.turns) {
    if (turn.completed()) completed.push_back(&turn);
  }
  CaptureOutcome outcome;
  if (completed.empty()) {
    report(fmt::format("session {} — no completed turns; deferred", session.session_id));
    return outcome;
  }

  Watermark watermark = read_watermark(paths.watermark);
  const UpgradeResult upgrade = upgrade_watermark(watermark);
  if (upgrade.changed) write_watermark(paths.watermark, watermark);
  if (upgrade.legacy_progress) {
    report(fmt::format("session {} — migrated legacy progress; replaying complete turns once", session.session_id));
  }

  // A turn id the reader handed over twice is captured once, from its first occurrence.
  std::set<std::string_view> seen(watermark.captured_turn_ids->begin(), watermark.captured_turn_ids->end());
  std::vector<CapturedTurn*> fresh;
  for (CapturedTurn* turn : completed) {
    if (seen.insert(turn->id).second) fresh.push_back(turn);
  }
  outcome.new_turns = fresh.size();
  if (fresh.empty()) return outcome;

  // Every record of this capture becomes durable in one step, and only then does the watermark
  // list its turns: a crash anywhere loses no turn, and at worst queues some again under the
  // same event ids.
  const QueueDestination destination{binding.cluster_name, binding.cluster_url, binding.principal_id};
  base::AtomicBatch batch(queue_record_writer());
  std::vector<std::string> captured_ids;
  std::vector<std::string> quarantine_lines;
  captured_ids.reserve(fresh.size());
  for (CapturedTurn* turn : fresh) {
    QueueRecord record;
    record.destination = destination;
    record.delivery_state = DeliveryState::Pending;
    record.created_at = record.updated_at = env.clock->now();
    captured_ids.push_back(turn->id);
    record.event = sanitize_event(build_event(agent, state, session, std::move(*turn)));

    // build_event derived the event id from the very fields the check would hash again.
    if (auto invalid = validate_event(record.event, EventIdCheck::Derived); !invalid) {
      enqueue_valid_event(state_dir, record, batch);
      outcome.queued.push_back(record.event.event_id);
    } else {
      record.last_error = fmt::format("invalid event: {}", *invalid);
      record.delivery_state = DeliveryState::Rejected;
      record.updated_at = env.clock->now();
      batch.add(rejected_record_path(state_dir, destination, record.event.event_id), quarantine_text(record));
      outcome.quarantined += 1;
      quarantine_lines.push_back(fmt::format("session {} turn {} — quarantined invalid event: {}", session.session_id,
                                             captured_ids.back(), *invalid));
    }
  }
  batch.commit();
  record_captured_turns(paths.watermark, captured_ids);
  for (const auto& line : quarantine_lines) report(line);
  report(fmt::format("session {} — queued {} completed turn(s) for {}; quarantined {}", session.session_id,
                     outcome.queued.size(), binding.cluster_name, outcome.quarantined));
  return outcome;
}

}  // namespace torvel::coding_agents
