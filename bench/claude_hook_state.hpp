#pragma once
// The state folder a benchmark of the Claude hook runs in: Claude Code installed and bound to a
// server that refuses connections, so that the upload child the hook starts gives up at once.

#include <cstdlib>
#include <filesystem>

#include "base/uuid.hpp"
#include "coding_agents/capture/integration_state.hpp"

namespace bench_claude {

inline void install_claude(const std::filesystem::path& state_dir) {
  std::filesystem::create_directories(state_dir);
  ::setenv("TORVEL_DESKTOP_STATE_DIR", state_dir.c_str(), 1);
  torvel::coding_agents::IntegrationState state;
  torvel::coding_agents::AgentState claude;
  claude.agent_name = "Claude Code on bench";
  claude.capture_content = true;
  claude.hook_version = 3;
  claude.binding = torvel::coding_agents::InstallationBinding{"bench", "http://127.0.0.1:9/",
                                                              *torvel::base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e")};
  state.agents.emplace("claude", claude);
  torvel::coding_agents::write_integration_state(state);
}

}  // namespace bench_claude
