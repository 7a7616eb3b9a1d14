/*
 * Carries out a set-up run from sign-in to delivery. `run_setup` saves the sign-in and connects
 * the agents, then `Run` imports their past sessions group by group while an upload worker
 * delivers what is already queued. After each step the group states and agent tallies are copied
 * into one `SetupProgress`, which goes to the server and into the slot. Errors are caught in
 * `run_setup` and become part of the end state, and the slot's status changes last, after the
 * final progress is in place.
 */
#include "coding_agents/import/setup_run.hpp"

#include "base/error.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/import/recency.hpp"

namespace torvel::coding_agents {
namespace {

// Both the saved sign-in and the reporter use the trimmed form: "host//" becomes "host". A text of
// slashes alone becomes empty.
std::string trim_trailing_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Holds references to the caller's slot and services, so it must not outlive the `run_setup` call.
// `run_setup` initialises it by position: a new field has to be added there in the same order.
struct Run {
  SetupRunSlot& slot;
  const SetupServices& services;
  SetupProgress progress;
  ProgressReporter reporter;
  ImportWork work;
  std::vector<AgentImportTally> tallies;
  PassTracker passes;
  bool sending = false;

  // The slot gets every update, while the server gets only those the reporter's throttle lets
  // through.
  void report(bool final) {
    report_setup_progress(reporter, progress, final);
    mirror_setup_progress(slot, progress);
  }

  // Rebuilds the agent entries from the saved state, so agents connected just before show up as
  // connected in the next phase. It also drops import counts, so it is called only before the
  // import has any.
  void start_phase(SetupPhase phase) {
    progress.agents = initial_agent_entries(services.agent_detected);
    progress.phase = phase;
    report(false);
  }

  void update_agent_progress() {
    progress.phase = sending ? SetupPhase::Sending : SetupPhase::Importing;
    progress.windows.clear();
    std::uint64_t captured = 0;
    // A captured group still shows as running, as its turns may be in the queue. Groups that are
    // importing, captured and delivered show as running, running and done, and count 2 in
    // `windows_captured`.
    for (const GroupImport& g : work.groups) {
      WindowStatus status = WindowStatus::Running;
      if (g.state == GroupState::Waiting) status = WindowStatus::Waiting;
      if (g.state == GroupState::Delivered) status = WindowStatus::Done;
      if (g.state == GroupState::Captured || g.state == GroupState::Delivered) ++captured;
      progress.windows.push_back({first_chars(g.label, kWindowLabelChars), status, g.sessions, g.turns});
    }
    progress.windows_captured = saturate_u32(captured);
    progress.delivered_events = saturate_u32(passes.delivered);
    // Agents without a tally keep the status that `initial_agent_entries` gave them.
    for (const AgentImportTally& t : tallies) {
      for (AgentProgress& entry : progress.agents) {
        if (entry.kind != t.kind) continue;
        AgentImportProgress& i = entry.import;
        apply_queue_counts(i, work.summary, t.kind);
        i.done = t.processed;
        i.total = t.total;
        i.sessions = t.sessions;
        i.turns = t.turns;
        i.failed = t.failed;
        i.error = t.error ? std::optional<std::string>(first_chars(*t.error, kProgressErrorChars)) : std::nullopt;
        // An error wins over the counts. Otherwise 3 of 5 is running and 5 of 5 done; an agent
        // with no sessions, 0 of 0, is done at once.
        i.status = t.error ? AgentRunStatus::Failed
                           : (t.processed >= t.total ? AgentRunStatus::Done : AgentRunStatus::Running);
      }
    }
    report(false);
  }

  void note_sending() {
    sending = true;
    update_agent_progress();
  }

  // Steps from the second reading of `config.json` to the end of the delivery wait.
  void import_and_deliver() {
    const IntegrationState state = load_integration_state();
    PooledSessions pooled = list_connected_sessions(connected_agent_kinds(state), services.list_sessions);
    tallies = std::move(pooled.tallies);
    work = ImportWork{coding_agents_state_dir(), read_imported_sessions(), {}, {}};
    SyncWorker worker = spawn_sync_worker(false);
    // `members[g]` holds indexes into `pooled.sessions`, so that vector must keep its order and
    // size until the loop is over.
    const auto members =
        make_import_groups(work, pooled.sessions, base::system_clock().now(), local_utc_offset_seconds());
    save_imported_sessions(work);
    update_agent_progress();
    for (std::size_t g = 0; g < work.groups.size(); ++g) {
      work.groups[g].state = GroupState::Importing;
      update_agent_progress();
      for (std::size_t index : members[g]) {
        ListedSession& session = pooled.sessions[index];
        // Compared after the session is processed: one that added no turns doesn't ask for
        // delivery.
        const std::uint64_t turns_before = work.groups[g].turns;
        process_session(work, work.groups[g], connected_agent_state(tallies, session.kind), session);
        passes.take_ready(worker);
        // Delivery overlaps reading, as in the console import: a window is still done only once
        // it is captured whole and none of its turns is left in the queue.
        if (work.groups[g].turns > turns_before) passes.keep_delivering(worker);
        // Saved after each session, so a run cut off midway leaves its record for the next run,
        // which reads it at the start.
        save_imported_sessions(work);
        update_agent_progress();
      }
      work.groups[g].state = GroupState::Captured;
      passes.request(worker);
      save_imported_sessions(work);
      update_agent_progress();
    }
    // The first callback switches the phase to sending, the second back to importing; both report
    // at once.
    wait_for_setup_delivery(
        work, worker, passes, [&] { note_sending(); },
        [&] {
          sending = false;
          update_agent_progress();
        });
  }
};

}  // namespace

// Copies under the lock, so a reader holding the same mutex sees a whole document. Without a
// record nothing is stored.
void mirror_setup_progress(SetupRunSlot& slot, const SetupProgress& progress, const base::Clock& clock) {
  std::lock_guard lock(slot.mutex);
  if (!slot.run) return;
  slot.run->progress = progress;
  slot.run->updated_at = clock.now();
}

std::vector<AgentProgress> initial_agent_entries(const std::function<bool(AgentKind)>& agent_detected) {
  IntegrationState state;
  try {
    state = load_integration_state();
  } catch (const std::exception&) {
    // shown as nothing connected
  }
  std::vector<AgentProgress> out;
  for (AgentKind kind : kAllAgents) {
    AgentProgress entry;
    entry.kind = kind;
    // Calling an empty `std::function` throws, so an unset detector counts as not detected.
    entry.detected = agent_detected && agent_detected(kind);
    entry.connected = state.agents.contains(std::string(agent_id(kind)));
    entry.import.status = entry.connected ? AgentRunStatus::Waiting : AgentRunStatus::Skipped;
    out.push_back(std::move(entry));
  }
  return out;
}

void run_setup(SetupRunSlot& slot, const SetupServices& services, const std::string& label, const std::string& url,
               const std::string& token) {
  const std::string base_url = trim_trailing_slash(url);
  Run run{slot, services, {}, {}, {}, {}, {}, false};
  run.reporter = services.make_reporter ? services.make_reporter(base_url, token)
                                        : new_progress_reporter(base_url, token);
  run.progress.device_name = services.device_name ? *services.device_name : device_name();
  run.start_phase(SetupPhase::Discovering);
  run.start_phase(SetupPhase::Connecting);

  std::optional<std::string> error;
  bool failed_before_connecting = false;
  std::vector<ConnectOutcome> outcomes;
  try {
    // The sign-in is saved before any agent is connected. An exception from here to the end of the
    // block skips the import.
    services.save_server_signin(label, base_url, token);
    const IntegrationState state = load_integration_state();
    outcomes = services.connect_agents(state);
  } catch (const std::exception& e) {
    error = base::format_exception(e);
    failed_before_connecting = true;
  }
  if (!error) {
    run.start_phase(SetupPhase::Importing);
    try {
      run.import_and_deliver();
    } catch (const std::exception& e) {
      // Leaves `failed_before_connecting` false: the run still ends as `SetupFinished` with its
      // outcomes, and only the progress document carries this error.
      error = "importing past sessions: " + base::format_exception(e);
    }
  }

  SetupProgress& p = run.progress;
  // Agents that never got a tally would otherwise stay "waiting" in the final document.
  for (AgentProgress& entry : p.agents) {
    if (entry.import.status == AgentRunStatus::Waiting) entry.import.status = AgentRunStatus::Skipped;
  }
  // With no windows and nothing pending this stays true and the run is done. One unfinished
  // window, or one record pending for an agent, makes the final phase "sending".
  bool all_done = true;
  for (const auto& w : p.windows) all_done = all_done && w.status == WindowStatus::Done;
  for (const auto& a : p.agents) all_done = all_done && a.import.pending == 0;
  p.phase = error ? SetupPhase::Failed : (all_done ? SetupPhase::Done : SetupPhase::Sending);
  p.error = error ? std::optional<std::string>(first_chars(*error, kProgressErrorChars)) : std::nullopt;
  run.report(true);

  // Called before the slot is locked, so a callback may take that mutex itself.
  if (services.record_problem) {
    if (failed_before_connecting) {
      services.record_problem("Coding agents: " + *error);
    } else {
      for (const auto& o : outcomes) {
        if (o.failed()) services.record_problem("Coding agents: " + o.display_name + ": " + std::get<std::string>(o.result));
      }
    }
  }
  // Locked only now because `report(true)` takes the same non-recursive mutex. A reader that sees
  // the run ended therefore also finds its final progress.
  std::lock_guard lock(slot.mutex);
  if (!slot.run) return;
  if (failed_before_connecting) slot.run->status = SetupFailed{*error};
  else slot.run->status = SetupFinished{std::move(outcomes)};
  slot.run->updated_at = base::system_clock().now();
}

}  // namespace torvel::coding_agents
