#pragma once
// The set-up and import run: it saves the sign-in for the agents, connects every agent found,
// imports the connected agents' past sessions, and waits while an upload worker delivers them,
// reporting its progress to the server and into the run record the coding-agents page reads.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/import/import_run.hpp"
#include "coding_agents/import/setup_progress.hpp"

namespace torvel::coding_agents {

// The outcome of connecting one detected agent.
struct ConnectOutcome {
  std::string display_name;
  struct Connected {
    std::string agent_name;  // as the server registered it
    bool created = false;    // the server made a new registration
    std::optional<std::string> hint;
  };
  std::variant<Connected, std::string> result;  // the connection, or the error text
  bool failed() const { return std::holds_alternative<std::string>(result); }
};

struct SetupRunning {};
struct SetupFinished {
  std::vector<ConnectOutcome> outcomes;
};
struct SetupFailed {
  std::string error;
};
using SetupRunStatus = std::variant<SetupRunning, SetupFinished, SetupFailed>;

// The latest run, as the coding-agents page shows it. The pages name some fields differently:
// `server_label` is the run's `label`, `started_clock` its `started`, and a finished run is "done".
struct SetupRun {
  SetupRunStatus status = SetupRunning{};
  std::string server_label;
  std::string started_clock;  // "HH:MM:SS" UTC at the start
  std::optional<SetupProgress> progress;
  base::Timestamp started_at;
  base::Timestamp updated_at;
  bool running() const { return std::holds_alternative<SetupRunning>(status); }
};

// The run record under its own lock; empty until the first run starts.
struct SetupRunSlot {
  std::mutex mutex;
  std::optional<SetupRun> run;
};

// Replaces the record's progress by `progress` and stamps it, when there is a record.
void mirror_setup_progress(SetupRunSlot& slot, const SetupProgress& progress,
                           const base::Clock& clock = base::system_clock());

// What the run needs of the agent integration and of the listing of sessions.
struct SetupServices {
  std::function<bool(AgentKind)> agent_detected;
  // The short label of the server for the run record.
  std::function<std::string(const std::string& url)> cluster_label;
  // Writes `servers.json` for the label, URL and token.
  std::function<void(const std::string& label, const std::string& url, const std::string& token)> save_server_signin;
  // Connects every detected agent; one outcome per detected agent.
  std::function<std::vector<ConnectOutcome>(const IntegrationState&)> connect_agents;
  SessionLister list_sessions;
  std::function<void(const std::string&)> record_problem;
  // Unset: found with `device_name()` at the start of the run.
  std::optional<std::string> device_name;
  // The reporter for the run; by default one for the server URL and token.
  std::function<ProgressReporter(const std::string& url, const std::string& token)> make_reporter;
};

// Four entries in table order: detected, connected (an entry in `config.json`), "waiting" when
// connected and "skipped" otherwise.
std::vector<AgentProgress> initial_agent_entries(const std::function<bool(AgentKind)>& agent_detected);

// Runs the whole set-up on this thread; the end state goes into `slot`.
void run_setup(SetupRunSlot& slot, const SetupServices& services, const std::string& label, const std::string& url,
               const std::string& token);

}  // namespace torvel::coding_agents
