#pragma once
// The coding-agents API state that the loopback server holds, and the sign-in hand-off.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "coding_agents/import/setup_run.hpp"
#include "coding_agents/queue/queue.hpp"

namespace torvel::server {

struct ServerState;

struct ServerSignin {
  std::string server_url;  // serialised URL
  std::string token;
};

struct CodingAgentsState {
  std::mutex signin_mutex;
  std::optional<ServerSignin> remembered_signin;
  // What a new sign-in starts (saving it for routing, delivery, the set-up run). Installed by
  // the integration code; without it a new sign-in is only remembered.
  std::function<void(const ServerState&, const ServerSignin&)> on_new_signin;
  // The latest set-up run, under its own lock.
  coding_agents::SetupRunSlot setup_run;
  // What a set-up run needs of the agent integration; installed by the integration code.
  std::function<coding_agents::SetupServices(const ServerState&)> setup_services;
  // Delivery tasks in progress.
  std::atomic<int> deliveries{0};
  // Set by the first new sign-in, which starts the process's one delivery loop.
  std::atomic<bool> delivery_started{false};
  // The loop's wait between passes; unset: the real sleeper. A throw from it ends the loop.
  std::shared_ptr<base::Sleeper> delivery_sleeper;
  // The last queue summary and when it was taken, by `clock`.
  struct BacklogCache {
    std::chrono::steady_clock::time_point taken_at;
    coding_agents::QueueSummary summary;
  };
  std::mutex summary_mutex;
  std::optional<BacklogCache> cached_summary;
  const base::SteadyClock* clock = &base::steady_clock();

  std::optional<ServerSignin> signin() {
    std::lock_guard lock(signin_mutex);
    return remembered_signin;
  }

  // Waits until every task started by `start_agents_task` has ended.
  void wait_for_tasks();

 private:
  friend void start_agents_task(std::shared_ptr<CodingAgentsState> agents, std::function<void()> work);
  std::mutex tasks_mutex_;
  std::condition_variable tasks_ended_;
  int tasks_running_ = 0;
};

// Runs `work` on a detached thread of its own (delivery, the set-up run, the delivery loop),
// counted in `agents` until it has ended.
void start_agents_task(std::shared_ptr<CodingAgentsState> agents, std::function<void()> work);

// Remembers a sign-in seen by the fallback or the local one-time sign-in; a repeat of the
// remembered one does nothing.
void on_server_signin(const ServerState& state, const std::string& server_url, const std::string& token);
// The hand-off of the remembered sign-in that set-up installs as `on_new_signin`: its file work
// runs on the blocking pool and uses the sign-in remembered when it runs.
void hand_off_signin(const ServerState& state);
// The same steps on the calling thread.
void hand_off_signin_now(const ServerState& state);
// Runs the delivery task, waits 300 s on the state's sleeper, and again, until the sleeper throws.
void run_delivery_loop(const ServerState& state);

// Saves the sign-in into servers.json under its server's label, the URL without trailing "/".
void save_routing_signin(const ServerState& state, const ServerSignin& signin);

// The server cleared its sign-in cookie: forget it, so the same token is handed over again.
void forget_server_signin(CodingAgentsState& coding_agents);

}  // namespace torvel::server
