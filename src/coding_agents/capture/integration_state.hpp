#pragma once
// `config.json` of the state directory: one entry per installed agent integration, with the
// server that its captured turns are queued for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json_record.hpp"
#include "base/uuid.hpp"

namespace torvel::coding_agents {

struct InstallationBinding {
  std::string cluster_name;
  std::string cluster_url;
  base::Uuid principal_id;
  bool operator==(const InstallationBinding&) const = default;
};

struct AgentState {
  std::string agent_name;
  bool capture_content = false;
  std::uint32_t hook_version = 0;
  std::optional<InstallationBinding> binding;
  bool operator==(const AgentState&) const = default;
};

using AgentStates = std::unordered_map<std::string, AgentState>;

struct IntegrationState {
  AgentStates agents;  // by agent id
  bool operator==(const IntegrationState&) const = default;
};

// `config.json` in the state directory.
std::filesystem::path integration_state_path();

// Stores `state` under `agent_id`; returns the entry it replaced.
std::optional<AgentState> insert_agent_state(AgentStates& agents, std::string agent_id, AgentState state);

// Pretty JSON, two-space indentation, no final line feed.
std::string serialize_integration_state(const IntegrationState& state);
// Parses the file's text; throws the parser's error.
IntegrationState read_integration_state(std::string_view text);

// A missing file is an empty state; "failed to read {}" / "failed to parse {}" otherwise.
IntegrationState load_integration_state();
// Replaces `config.json` atomically.
void write_integration_state(const IntegrationState& state);

IntegrationState read_json(base::JsonView v, std::type_identity<IntegrationState>);
AgentState read_json(base::JsonView v, std::type_identity<AgentState>);
InstallationBinding read_json(base::JsonView v, std::type_identity<InstallationBinding>);

}  // namespace torvel::coding_agents
