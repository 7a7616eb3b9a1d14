#include "coding_agents/integration/connect.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/uuid.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/integration/codex_trust.hpp"
#include "coding_agents/integration/detection.hpp"
#include "coding_agents/integration/hook_files.hpp"

namespace torvel::coding_agents {
namespace {

// The registration has no limit of its own; this only keeps a silent server from holding the
// import run for ever.
constexpr std::chrono::minutes kRegistrationLimit{5};

struct Registered {
  std::string name;
  bool created = false;
};

Registered connect_steps(AgentKind kind, const IntegrationState& state) {
  bool capture_content = true;
  if (auto it = state.agents.find(std::string(agent_id(kind))); it != state.agents.end()) {
    capture_content = it->second.capture_content;
  }

  refuse_during_uninstall(kind);
  const std::filesystem::path dir = agent_config_dir(kind);
  if (!agent_detected(kind).detected()) {
    throw base::Error(std::string(agent_display_name(kind)) + " was not found on this machine (no '" +
                      std::string(agent_executable_name(kind)) + "' on PATH, no " + home_relative_path(dir) + ")");
  }

  auto [cluster, entry] = require_server_session();
  std::optional<base::Uuid> user;
  if (entry.token) {
    if (auto sub = token_subject(*entry.token)) user = base::Uuid::parse(*sub);
  }
  if (!user) throw base::Error("active cluster token has no valid user UUID subject");

  const ControlPlaneClient client = control_plane_client(entry, kRegistrationLimit);
  const base::Json answer = register_coding_integration(client, base::Json{{"integration_id", agent_id(kind)}});
  auto name = answer.is_object() ? answer.find("name") : answer.end();
  if (!answer.is_object() || name == answer.end() || !name->is_string()) {
    throw base::Error("coding-agent registration response is missing its name");
  }
  Registered reg;
  reg.name = name->get<std::string>();
  auto created = answer.find("created");
  reg.created = created != answer.end() && created->is_boolean() && created->get<bool>();

  // The agent's files stay locked until config.json records the connect, so that a rollback
  // puts back only what this connect replaced. An uninstall takes these locks once after its
  // marker is there, so a connect either ends before it or sees the marker.
  const AgentFilesLock lock(hook_lock_files(kind));
  refuse_during_uninstall(kind, lock.is_current());
  // What the agent's files held before, to put back byte for byte should saving fail.
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> before;
  for (const auto& path : {agent_hook_file(kind), codex_config_path()}) {
    if (kind != AgentKind::Codex && path == codex_config_path()) continue;
    before.emplace_back(path, base::read_file_if_exists(path));
  }

  // An earlier connect's hooks may still run the script, so a failed install puts it back.
  const std::filesystem::path script_path = session_report_script_path(dir);
  const std::optional<std::string> script_before =
      base::entry_kind_followed(script_path) == base::EntryKind::kFile ? base::read_file_if_exists(script_path)
                                                                        : std::nullopt;

  const auto script = write_session_report_script(dir, agent_id(kind), current_hook_version(kind));
  try {
    install_agent_hook_entries(kind, script);
  } catch (const base::Error&) {
    try {
      restore_session_report_script(dir, script_before);
    } catch (const base::Error&) {
    }
    throw;
  }

  AgentState agent;
  agent.agent_name = reg.name;
  agent.capture_content = capture_content;
  agent.hook_version = current_hook_version(kind);
  agent.binding = InstallationBinding{cluster, entry.url, *user};
  try {
    update_integration_state(
        [&](IntegrationState& fresh) { insert_agent_state(fresh.agents, std::string(agent_id(kind)), agent); });
  } catch (const base::Error& saving) {
    try {
      for (const auto& [path, bytes] : before) {
        if (bytes) {
          write_agent_hook_file(path, *bytes);
        } else {
          base::remove_file_if_exists(path);
        }
      }
      restore_session_report_script(dir, script_before);
    } catch (const base::Error& removal) {
      throw removal.wrap("failed to roll back integration artifacts");
    }
    throw saving.wrap("failed to save integration state; installation rolled back");
  }
  return reg;
}

}  // namespace

std::pair<std::string, ClusterEntry> require_server_session() {
  ServersFile file = load_routing_credential();
  if (!file.active) throw base::Error("not signed in to a Torvel server yet");
  auto it = file.clusters.find(*file.active);
  if (it == file.clusters.end()) throw base::Error("server '" + *file.active + "' not found");
  return {*file.active, it->second};
}

base::Json register_coding_integration(const ControlPlaneClient& client, const base::Json& body) {
  const std::string url = client.api_url("/agents/coding-integrations");
  base::HttpRequest request = authorized_post(client, url);
  request.header("Content-Type", "application/json; charset=utf-8");
  request.body = base::to_compact_json(body);
  base::HttpResponse answer;
  try {
    answer = client.send(request);
  } catch (const base::Error& e) {
    throw control_plane_unreachable(e);
  }
  if (auto failed = error_for_status(answer, url)) throw *failed;
  return base::parse_json(answer.body);
}

std::optional<std::string> connect_hint(AgentKind kind) {
  switch (kind) {
    case AgentKind::Codex:
      return "In Codex, run /hooks and trust the new Torvel command hooks.";
    case AgentKind::OpenCode:
      return "Restart OpenCode so it loads the new plugin.";
    default:
      return std::nullopt;
  }
}

void update_integration_state(const std::function<void(IntegrationState&)>& change) {
  const auto path = integration_state_path();
  create_parent_dir(path);
  auto lock = base::FileLock::open(path.parent_path() / "config.json.lock");
  lock.lock();
  IntegrationState state = load_integration_state();
  change(state);
  write_integration_state(state);
}

AgentConnectOutcome connect_agent_integration(AgentKind kind, const IntegrationState& state) {
  AgentConnectOutcome outcome;
  outcome.display_name = agent_display_name(kind);
  try {
    Registered reg = connect_steps(kind, state);
    outcome.ok = true;
    outcome.agent_name = std::move(reg.name);
    outcome.hint = connect_hint(kind);
    outcome.created = reg.created;
  } catch (const std::exception& e) {
    outcome.error = base::format_exception(e);
  }
  return outcome;
}

}  // namespace torvel::coding_agents
