/*
 * Writes the report script first, then hook entries that point at its path, then the stored state,
 * with one hook version used for both script and state.
 */
#include "support/connected_agent.hpp"

#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/hook_files.hpp"

namespace torvel::testing {

namespace ca = coding_agents;

void connect_agent_like_the_app(ca::AgentKind kind) {
  const auto dir = ca::agent_config_dir(kind);
  const auto version = ca::current_hook_version(kind);
  ca::write_session_report_script(dir, std::string(ca::agent_id(kind)), version);
  ca::install_agent_hook_entries(kind, ca::session_report_script_path(dir));
  ca::IntegrationState state;
  try {
    // If loading throws, the default state stands and the write below starts from it.
    state = ca::load_integration_state();
  } catch (const std::exception&) {
  }
  state.agents[std::string(ca::agent_id(kind))].hook_version = version;
  ca::write_integration_state(state);
}

}  // namespace torvel::testing
