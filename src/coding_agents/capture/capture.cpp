#include "coding_agents/capture/capture.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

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

// One turn on its way into the batch.
struct PreparedRecord {
  QueueRecord record;
  std::optional<std::string> invalid;  // why the event cannot be queued
  std::optional<base::AtomicBatch::Written> written;
  std::string event_id;  // once written
};

// A capture of a long session shares its turns among a few threads; a hook's capture of a turn
// or two stays on its own.
std::size_t capture_threads(std::size_t turns) {
  constexpr std::size_t kTurnsPerThread = 32;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(turns / kTurnsPerThread, 1, std::min(kMaxThreads, cores));
}

// Calls `fn` for every index below `n`, on `threads` threads (this one among them). Every index
// is tried; the failure of the lowest index that failed is returned.
std::exception_ptr for_each_index(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::size_t failed_at = n;
  std::exception_ptr failure;
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread still gets through every index
    }
  }
  work();
  for (auto& h : helpers) h.join();
  return failure;
}

}  // namespace

void print_report_line(std::string_view message, const CaptureEnv& env) {
  const std::string line = fmt::format("{} {}\n", base::format_rfc3339_offset(env.clock->now()), message);
  std::fwrite(line.data(), 1, line.size(), env.out);
  std::fflush(env.out);
}

void print_report_line(std::string_view message) { print_report_line(message, CaptureEnv{}); }

PreparedCapture::PreparedCapture(bool quiet, const CaptureEnv& env) : quiet_(quiet), env_(env) {}

PreparedCapture::~PreparedCapture() = default;

CaptureOutcome PreparedCapture::commit() {
  if (batch_) {
    try {
      batch_->commit();
    } catch (...) {
      const auto named = std::lower_bound(queued_at_.begin(), queued_at_.end(), batch_->named());
      outcome_.queued.resize(static_cast<std::size_t>(named - queued_at_.begin()));
      throw;
    }
    batch_.reset();
  }
  if (!quiet_) {
    for (const auto& line : lines_) print_report_line(line, env_);
  }
  lines_.clear();
  lock_.reset();
  return std::move(outcome_);
}

PreparedCapture prepare_session_capture(AgentKind kind, CapturedSession session,
                                        std::chrono::steady_clock::time_point deadline, bool quiet,
                                        const CaptureEnv& env) {
  const std::string_view agent = agent_id(kind);
  const auto report = [&](std::string_view message) {
    if (!quiet) print_report_line(message, env);
  };
  PreparedCapture prepared(quiet, env);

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
  // Held until the capture is committed or dropped.
  prepared.lock_ = lock_watermark(paths.lock, deadline, *env.steady, *env.sleeper);
  move_legacy_watermark(paths);

  std::vector<CapturedTurn*> completed;
  for (auto& turn : session.turns) {
    if (turn.completed()) completed.push_back(&turn);
  }
  CaptureOutcome& outcome = prepared.outcome_;
  if (completed.empty()) {
    report(fmt::format("session {} — no completed turns; deferred", session.session_id));
    return prepared;
  }

  Watermark watermark = read_watermark(paths.watermark);
  const UpgradeResult upgrade = upgrade_watermark(watermark);
  // An upgrade that drops legacy progress is written at once. Any other (a session's first
  // capture has no watermark yet) goes with the batch's watermark, without a flush of its own.
  const auto write_upgrade = [&] { write_watermark(paths.watermark, watermark); };
  if (upgrade.changed && upgrade.legacy_progress) write_upgrade();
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
  if (fresh.empty()) {
    if (upgrade.changed && !upgrade.legacy_progress) write_upgrade();
    return prepared;
  }

  // Every record of this capture becomes durable in one step, and only then does the watermark
  // list its turns: a crash anywhere loses no turn, and at worst queues some again under the
  // same event ids.
  const QueueDestination destination{binding.cluster_name, binding.cluster_url, binding.principal_id};
  prepared.batch_ = std::make_unique<base::AtomicBatch>(queue_record_writer(), env.flush);
  base::AtomicBatch& batch = *prepared.batch_;
  std::vector<std::string> captured_ids;
  captured_ids.reserve(fresh.size());
  for (const CapturedTurn* turn : fresh) captured_ids.push_back(turn->id);

  // Events are built and checked, then written, on a few threads; what the batch renames, the
  // record times and the order of everything else stay those of the turns.
  std::vector<PreparedRecord> records(fresh.size());
  const std::size_t threads = capture_threads(fresh.size());
  const std::exception_ptr unbuilt = for_each_index(fresh.size(), threads, [&](std::size_t i) {
    PreparedRecord& r = records[i];
    r.record.event = sanitize_event(build_event(agent, state, session, std::move(*fresh[i])));
    // build_event derived the event id from the very fields the check would hash again.
    r.invalid = validate_event(r.record.event, EventIdCheck::Derived);
  });
  if (unbuilt) std::rethrow_exception(unbuilt);
  bool any_valid = false;
  for (PreparedRecord& r : records) {
    r.record.destination = destination;
    r.record.delivery_state = DeliveryState::Pending;
    r.record.created_at = r.record.updated_at = env.clock->now();
    if (r.invalid) {
      r.record.last_error = fmt::format("invalid event: {}", *r.invalid);
      r.record.delivery_state = DeliveryState::Rejected;
      r.record.updated_at = env.clock->now();
    }
    any_valid = any_valid || !r.invalid;
  }
  if (any_valid) {
    const Path folder = open_queue_batch(state_dir, destination, batch);
    const std::exception_ptr unwritten = for_each_index(records.size(), threads, [&](std::size_t i) {
      PreparedRecord& r = records[i];
      if (r.invalid) return;
      r.written = write_valid_event(folder, r.record, batch);
      r.event_id = std::move(r.record.event.event_id);
      r.record = QueueRecord{};  // its text is on disk now
    });
    if (unwritten) {
      // The batch removes the temp files it holds when it goes.
      for (PreparedRecord& r : records) {
        if (r.written) batch.adopt(std::move(*r.written));
      }
      std::rethrow_exception(unwritten);
    }
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    PreparedRecord& r = records[i];
    if (!r.invalid) {
      prepared.queued_at_.push_back(batch.size());
      batch.adopt(std::move(*r.written));
      outcome.queued.push_back(std::move(r.event_id));
    } else {
      batch.add(rejected_record_path(state_dir, destination, r.record.event.event_id), quarantine_text(r.record));
      outcome.quarantined += 1;
      prepared.lines_.push_back(fmt::format("session {} turn {} — quarantined invalid event: {}",
                                            session.session_id, captured_ids[i], *r.invalid));
    }
    r = PreparedRecord{};
  }
  // The watermark's new text is flushed with the records, and named only once they are durable.
  batch.add_last(paths.watermark, serialize_watermark(with_captured_turns(std::move(watermark), captured_ids)));
  prepared.lines_.push_back(fmt::format("session {} — queued {} completed turn(s) for {}; quarantined {}",
                                        session.session_id, outcome.queued.size(), binding.cluster_name,
                                        outcome.quarantined));
  return prepared;
}

CaptureOutcome capture_session_turns(AgentKind kind, CapturedSession session,
                                     std::chrono::steady_clock::time_point deadline, bool quiet,
                                     const CaptureEnv& env) {
  return prepare_session_capture(kind, std::move(session), deadline, quiet, env).commit();
}

}  // namespace torvel::coding_agents
