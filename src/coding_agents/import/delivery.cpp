/*
 * Runs one import sync: asks the server whether this device should retry, puts rejected events
 * back in the queue if so, delivers through a sync worker and brings the caller's progress
 * snapshot up to date. The state directory links the steps, holding the rejected records, the
 * device id and the time of the last retry request handled. A failed retry check only prints a
 * warning, so ordinary delivery still goes ahead.
 */
#include "coding_agents/import/delivery.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/capture/server_link.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/events/event_validation.hpp"
#include "coding_agents/import/import_run.hpp"
#include "coding_agents/queue/queue.hpp"

namespace torvel::coding_agents {
namespace {

constexpr std::string_view kSyncRoute = "/me/coding-agents/sync";

// Flushed at once so that a warning is visible while the sync is still running.
void print_line(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// A missing, unreadable or malformed file reads as "nothing handled yet", which makes the next
// request for this device due.
std::optional<base::Timestamp> read_retry_handled_at(const std::filesystem::path& state_dir) {
  try {
    const std::string text = base::read_file(state_dir / "retry_handled_at");
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return base::parse_rfc3339(base::trim(text));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

RunRetry read_json(base::JsonView v, std::type_identity<RunRetry>) {
  base::ObjectReader r(v, "struct RunRetry");
  RunRetry retry;
  retry.device_id = r.req<std::string>("device_id");
  retry.retry_requested_at = r.req<base::Timestamp>("retry_requested_at");
  r.finish();
  return retry;
}

// Accepts two shapes, a bare array or an object with the array under "runs". `doc` is a local that
// outlives the view, and the result is read out before it goes.
std::vector<RunRetry> parse_runs(std::string_view body) {
  const base::JsonDocument doc = base::parse_json_document(body);
  const base::JsonView view(doc);
  if (doc.value.is_array()) return base::read_as<std::vector<RunRetry>>(view);
  base::ObjectReader r(view, "struct Runs");
  std::vector<RunRetry> runs = r.req<std::vector<RunRetry>>("runs");
  r.finish();
  return runs;
}

// Returns nothing when the server answers 404, lists no entry for this device, or repeats a
// request already handled. Other failures throw.
std::optional<base::Timestamp> due_retry_request(const ControlPlaneClient& client, std::string_view device_id,
                                                 const std::filesystem::path& state_dir) {
  const std::string url = client.api_url(kSyncRoute);
  base::HttpResponse answer;
  try {
    answer = client.send(authorized_get(client, url));
  } catch (const base::Error& e) {
    throw control_plane_unreachable(e);
  }
  // Must come before error_for_status, so that a 404 counts as "no request" and not as a failure.
  if (answer.status == 404) return std::nullopt;
  if (auto error = error_for_status(answer, url)) throw *error;
  if (answer.body_over_limit || answer.body.size() > kRunsBodyLimit) {
    throw base::Error(fmt::format("the answer of {} is longer than {} bytes", url, kRunsBodyLimit));
  }
  const std::vector<RunRetry> runs = parse_runs(answer.body);
  const RunRetry* request = nullptr;
  for (const auto& run : runs) {
    // The first entry for the device wins; the pointer stays valid because `runs` is not changed
    // afterwards.
    if (run.device_id == device_id) {
      request = &run;
      break;
    }
  }
  if (!request) return std::nullopt;
  const auto handled = read_retry_handled_at(state_dir);
  // An equal time counts as handled: with 10:00 on file, a request of 10:00 is ignored and one of
  // 10:01 is due.
  if (handled && request->retry_requested_at <= *handled) return std::nullopt;
  return request->retry_requested_at;
}

// Callers pass the time of the request, not the current time, so a newer request made during the
// work still compares as later.
void write_retry_handled_at(const std::filesystem::path& state_dir, base::Timestamp at) {
  base::make_directories(state_dir);
  base::write_file(state_dir / "retry_handled_at", base::format_rfc3339_offset(at));
}

RequeueCounts requeue_rejected_events(const base::Clock& clock) {
  const auto state_dir = coding_agents_state_dir();
  RequeueCounts counts;
  for (const auto& path : list_record_files(state_dir / "rejected")) {
    QueueRecord rejected;
    try {
      rejected = parse_queue_record(base::read_file(path));
    } catch (const std::exception&) {
      continue;  // left where it is
    }
    QueueRecord fresh;
    // Only the destination and the event are carried over; the old error and timestamps are not,
    // so the record starts again as a new one.
    fresh.destination = rejected.destination;
    fresh.delivery_state = DeliveryState::Pending;
    fresh.created_at = fresh.updated_at = clock.now();
    fresh.event = sanitize_event(std::move(rejected.event));
    // The event comes from a file, so the default mode is used and its id is hashed again.
    if (auto invalid = validate_event(fresh.event)) {
      fresh.delivery_state = DeliveryState::Rejected;
      fresh.last_error = "invalid event: " + *invalid;
      // Overwrites the same file, so the record stays among the rejected ones with the current
      // reason.
      write_atomically(path, serialize_queue_record(fresh));
      counts.still_invalid += 1;
      continue;
    }
    // Queued before the old file is removed: an interruption between the two leaves the event in
    // both places rather than in neither.
    enqueue_event(state_dir, fresh);
    base::remove_file(path);  // "failed to remove {path}"
    counts.requeued += 1;
  }
  return counts;
}

std::optional<SetupProgress> run_import_sync(std::string_view server_url, std::string_view token, bool force,
                                             std::optional<SetupProgress> snapshot, std::FILE* warnings) {
  const auto state_dir = coding_agents_state_dir();
  const ControlPlaneClient client = new_control_plane_client(server_url, std::string(token));
  const std::string device_id = load_or_create_device_id(state_dir);
  const auto check_failed = [&](const std::exception& e) {
    print_line(warnings, "torvel: checking for a retry request: " + base::format_exception(e) + "\n");
  };

  std::optional<base::Timestamp> due;
  try {
    due = due_retry_request(client, device_id, state_dir);
  } catch (const std::exception& e) {
    check_failed(e);
  }
  if (force || due) {
    // Not caught here, unlike the check itself: an exception ends the sync before the request is
    // marked as handled.
    requeue_rejected_events();
    // Makes the worker below start forced and ask for a pass, so the requeued events are taken up
    // in this run.
    force = true;
    // Only now is the request handled: a failed requeue leaves it for the next check.
    if (due) {
      try {
        write_retry_handled_at(state_dir, *due);
      } catch (const std::exception& e) {
        check_failed(e);
      }
    }
  }

  ImportWork work{state_dir, read_imported_sessions(), {}, {}};
  PassTracker passes;
  {
    // The inner block ends the worker's life before the summary and the delivered count are read;
    // `passes` is declared outside it and outlives the worker.
    SyncWorker worker = spawn_sync_worker(force);
    if (force) passes.request(worker);
    save_imported_sessions(work);
    wait_for_setup_delivery(work, worker, passes, [] {}, [] {});
  }
  // Delivery has already happened at this point; without a snapshot there is just nothing to
  // report.
  if (!snapshot) return std::nullopt;

  SetupProgress& p = *snapshot;
  for (AgentProgress& entry : p.agents) apply_queue_counts(entry.import, work.summary, entry.kind);
  bool window_waiting = false;
  for (const auto& w : p.windows) window_waiting = window_waiting || w.status == WindowStatus::Waiting;
  // Done needs an empty queue, a phase of Sending or Done, and no window still Waiting. A single
  // waiting window keeps the phase as it was even with nothing queued.
  if (queued_records(work.summary) == 0 && (p.phase == SetupPhase::Sending || p.phase == SetupPhase::Done) &&
      !window_waiting) {
    for (auto& w : p.windows) w.status = WindowStatus::Done;
    p.phase = SetupPhase::Done;
  }
  // Widened to 64 bits first, so that 4294967290 + 10 reaches saturate_u32 as 4294967300 instead
  // of wrapping to 4.
  p.delivered_events = saturate_u32(std::uint64_t{p.delivered_events} + passes.delivered);
  ProgressReporter reporter = new_progress_reporter(server_url, token);
  reporter.warnings = warnings;
  report_setup_progress(reporter, p, true);
  return snapshot;
}

}  // namespace torvel::coding_agents
