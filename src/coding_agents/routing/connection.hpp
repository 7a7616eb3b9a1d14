#pragma once
// What a connect settles on the server side once (the active server, the registered agent, the
// chosen LLM config) and hands to every agent's own steps.

#include <filesystem>

#include "base/json.hpp"
#include "coding_agents/capture/server_link.hpp"
#include "coding_agents/routing/server_calls.hpp"
#include "coding_agents/routing/state_file.hpp"

namespace torvel::coding_agents {

struct RoutingConnection {
  ConnectionState state;        // version 1, the agent's id, cluster, user, registration, executable
  ClusterEntry entry;           // the active cluster's entry, for the server clients
  PreviousLlmConfig previous;   // what to put back on the server when the connect fails
  base::Json llm_config;        // the chosen config (provider and model read from it)
};

}  // namespace torvel::coding_agents
