/*
 * Starts setup runs and delivers queued turns, both as background work on the shared coding-agents
 * state. The two meet in `setup_run`, which is read and changed under its mutex: delivery steps
 * aside while a run is going, and otherwise works on a copy of its progress and writes the result
 * back. A run's start time tells delivery whether that run is still the one it copied.
 */
#include "server/coding_agents_api/setup_run.hpp"

#include "base/error.hpp"
#include "coding_agents/import/delivery.hpp"
#include "server/problem_log.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

namespace ca = coding_agents;

// True when a run is going afterwards, whether started here or already running; false without a
// sign-in or setup services. `coding_agents` must be the object `state.coding_agents` points to,
// since the task reaches the run through `state`.
bool start_setup_run(const ServerState& state, CodingAgentsState& coding_agents) {
  const std::optional<ServerSignin> signin = coding_agents.signin();
  if (!signin || !coding_agents.setup_services) return false;
  ca::SetupServices services = coding_agents.setup_services(state);
  std::string label;
  {
    // Held from the running check until the new run is stored, so two simultaneous calls cannot
    // both start one.
    std::lock_guard lock(coding_agents.setup_run.mutex);
    if (coding_agents.setup_run.run && coding_agents.setup_run.run->running()) return true;
    label = services.cluster_label ? services.cluster_label(signin->server_url) : std::string();
    ca::SetupRun run;
    run.server_label = label;
    run.started_clock = utc_time_of_day();
    run.started_at = run.updated_at = base::system_clock().now();
    coding_agents.setup_run.run = std::move(run);
  }
  // The run holds the shared state until it ends.
  start_agents_task(state.coding_agents, [state, services = std::move(services), label, signin = *signin] {
    try {
      ca::run_setup(state.coding_agents->setup_run, services, label, signin.server_url, signin.token);
    } catch (const std::exception& e) {
      // run_setup has been left by the exception, so its failure is recorded here with the run's
      // status.
      std::lock_guard lock(state.coding_agents->setup_run.mutex);
      if (auto& run = state.coding_agents->setup_run.run) run->status = ca::SetupFailed{base::format_exception(e)};
    }
  });
  return true;
}

void deliver_queued_turns(const ServerState& state, bool force) {
  const auto agents = state.coding_agents;
  if (!agents) return;
  const std::optional<ServerSignin> signin = agents->signin();
  if (!signin) return;
  std::optional<ca::SetupProgress> snapshot;
  base::Timestamp copied_from;
  {
    std::lock_guard lock(agents->setup_run.mutex);
    if (agents->setup_run.run) {
      if (agents->setup_run.run->running()) return;
      // A copy, so the mutex is free during the sync; `snapshot` stays empty when there has been
      // no run.
      snapshot = agents->setup_run.run->progress;
      copied_from = agents->setup_run.run->started_at;
    }
  }
  // Counted only past the early returns, and both outcomes of the try block reach the matching
  // fetch_sub.
  agents->deliveries.fetch_add(1);
  std::string url = signin->server_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  try {
    std::optional<ca::SetupProgress> updated = ca::run_import_sync(url, signin->token, force, std::move(snapshot));
    if (updated) {
      std::lock_guard lock(agents->setup_run.mutex);
      // Only into the run it was copied from: a newer run keeps its own progress.
      auto& run = agents->setup_run.run;
      // If the copy came from a run started at 10:00 and one started at 10:05 has replaced it, the
      // times differ and the update is dropped.
      if (run && !run->running() && run->started_at == copied_from) {
        run->progress = std::move(*updated);
        run->updated_at = base::system_clock().now();
      }
    }
  } catch (const std::exception& e) {
    if (state.problems) record_problem(*state.problems, "Coding agents: delivering queued turns: " + base::format_exception(e));
  }
  {
    // Cleared after a failed delivery too, and before the count drops.
    std::lock_guard lock(agents->summary_mutex);
    agents->cached_summary.reset();
  }
  agents->deliveries.fetch_sub(1);
}

void deliver_queued_turns_task(const ServerState& state, bool force) {
  if (state.coding_agents) start_agents_task(state.coding_agents, [state, force] { deliver_queued_turns(state, force); });
}

}  // namespace torvel::server
