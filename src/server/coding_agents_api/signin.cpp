/*
 * Remembers the latest sign-in and turns a new one into work. `on_server_signin` stores it and
 * calls the installed hook; the hand-off then saves it for routing, starts or repeats delivery,
 * and starts a set-up run if consent was granted. Long work runs on detached threads counted in
 * the shared `CodingAgentsState`, so `wait_for_tasks` can wait for the count to reach zero.
 */
#include "server/coding_agents_api/signin.hpp"

#include <thread>

#include "base/error.hpp"
#include "coding_agents/capture/server_link.hpp"
#include "coding_agents/integration/servers_file.hpp"
#include "coding_agents/routing/state_file.hpp"
#include "local/local_stack.hpp"
#include "server/blocking_pool.hpp"
#include "server/coding_agents_api/setup_run.hpp"
#include "server/server_state.hpp"

namespace torvel::server {

namespace ca = coding_agents;

void on_server_signin(const ServerState& state, const std::string& server_url, const std::string& token) {
  auto agents = state.coding_agents;
  if (!agents) return;
  ServerSignin signin{server_url, token};
  {
    std::lock_guard lock(agents->signin_mutex);
    const auto& old = agents->remembered_signin;
    // Comparing and replacing under one lock lets just one of two simultaneous, identical sign-ins
    // through to the hook. The same token with another URL counts as new.
    if (old && old->server_url == server_url && old->token == token) return;
    agents->remembered_signin = signin;
  }
  // Called with the lock released: a hook that reads `signin()` on this thread would otherwise
  // lock the same non-recursive mutex twice.
  if (agents->on_new_signin) agents->on_new_signin(state, signin);
}

void start_agents_task(std::shared_ptr<CodingAgentsState> agents, std::function<void()> work) {
  {
    std::lock_guard lock(agents->tasks_mutex_);
    // Counted before the thread exists, so a wait that begins right after this function returns
    // can't miss the task.
    ++agents->tasks_running_;
  }
  std::thread([agents = std::move(agents), work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      // Tasks report their own failures.
    }
    // The work's captures go before the count says the task ended.
    work = nullptr;
    // Changing the count under the mutex keeps a waiter from missing the notification. The
    // thread's own `agents` pointer keeps the mutex and the condition variable alive until the
    // lock is released.
    std::lock_guard lock(agents->tasks_mutex_);
    --agents->tasks_running_;
    agents->tasks_ended_.notify_all();
  }).detach();
}

void CodingAgentsState::wait_for_tasks() {
  std::unique_lock lock(tasks_mutex_);
  tasks_ended_.wait(lock, [&] { return tasks_running_ == 0; });
}

void forget_server_signin(CodingAgentsState& coding_agents) {
  std::lock_guard lock(coding_agents.signin_mutex);
  coding_agents.remembered_signin.reset();
}

namespace {

std::optional<std::uint16_t> local_stack_port(const ServerState& state) {
  if (!state.local_stack) return std::nullopt;
  return state.local_stack->port();
}

}  // namespace

void save_routing_signin(const ServerState& state, const ServerSignin& signin) {
  const auto url = base::Url::parse(signin.server_url);
  if (!url) throw base::Error("the server URL " + signin.server_url + " is not valid");
  std::string text = signin.server_url;
  while (!text.empty() && text.back() == '/') text.pop_back();
  ca::save_server_signin(ca::cluster_label(*url, local_stack_port(state)), text, signin.token);
}

namespace {

// servers.json follows the sign-in only when an agent is routed through this app.
void save_signin_for_routing(const ServerState& state, const ServerSignin& signin) {
  // The first agent with a routing state file triggers the save and ends the loop, since the
  // sign-in is stored per server and not per agent.
  for (ca::AgentKind kind : {ca::AgentKind::Claude, ca::AgentKind::Codex, ca::AgentKind::OpenCode}) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(ca::routing_state_path(kind, ca::RoutingLocation::Desktop), ec)))
      continue;
    // A failed save is recorded and goes no further, so the caller still gets to delivery and the
    // set-up run.
    try {
      save_routing_signin(state, signin);
    } catch (const std::exception& e) {
      if (state.problems)
        record_problem(*state.problems, "Coding agents: saving the sign-in for LLM routing: " + base::format_exception(e));
    }
    return;
  }
}

}  // namespace

void run_delivery_loop(const ServerState& state) {
  auto agents = state.coding_agents;
  if (!agents) return;
  base::Sleeper& sleeper = agents->delivery_sleeper ? *agents->delivery_sleeper : base::real_sleeper();
  try {
    for (;;) {
      deliver_queued_turns(state, false);
      sleeper.sleep_for(std::chrono::seconds(300));
    }
  } catch (...) {
    // The sleeper was stopped.
  }
}

void hand_off_signin_now(const ServerState& state) {
  auto agents = state.coding_agents;
  if (!agents) return;
  // The sign-in remembered now: a newer one may have replaced the one that queued this work.
  const std::optional<ServerSignin> signin = agents->signin();
  if (!signin) return;
  save_signin_for_routing(state, *signin);
  // `exchange` returns the old value, so one caller alone sees false and starts the loop, even if
  // two hand-offs race. The loop delivers before its first wait; later sign-ins ask for a delivery
  // of their own instead of waiting up to 300 s.
  if (!agents->delivery_started.exchange(true))
    start_agents_task(agents, [state] { run_delivery_loop(state); });
  else
    deliver_queued_turns_task(state, false);
  if (ca::read_consent() == ca::ConsentDecision::Granted) start_setup_run(state, *agents);
}

void hand_off_signin(const ServerState& state) {
  run_blocking([state] {
    try {
      hand_off_signin_now(state);
    } catch (const std::exception& e) {
      if (state.problems) record_problem(*state.problems, "Coding agents: " + base::format_exception(e));
    }
  });
}

}  // namespace torvel::server
