#pragma once
// The server calls that routing makes as the signed-in user: the agent's LLM config, the user's
// configs, the two short-lived credentials, the MCP revoke and the router probe; and the small
// command helpers shared by the agents' routing code.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "coding_agents/capture/server_link.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "coding_agents/upload/control_plane.hpp"

namespace torvel::coding_agents {

using Notes = std::vector<std::string>;

struct RoutingCredential {
  std::string token;
  base::Timestamp expires_at;
  bool operator==(const RoutingCredential&) const = default;
};

struct McpAccess {
  std::string token;
  std::string gateway_url;  // server URL without trailing "/" + "/api/mcp"
  std::string token_url;    // gateway_url + "/s/" + token
};

// What to put back on the server when a connect fails after it changed the agent's LLM config.
struct PreviousLlmConfig {
  bool changed = false;            // false: nothing to put back
  std::optional<std::string> id;   // changed: the config id to put back, or none (null)
};

struct LlmChoice {
  base::Json llm_config;  // the value at /data/llm_config
  PreviousLlmConfig previous;
};

// The 30-second limit of the Codex credential and probe.
inline constexpr std::chrono::seconds kRouterProbeLimit{30};

// The message and its causes joined by ": ", cut before the first line break (and a "\r" there).
std::string error_first_line(const base::Error& error);

// `provider`, and the first of model, tier2_model, tier1_model, tier3_model holding non-blank
// text (trimmed).
std::optional<std::string> llm_config_provider(const base::Json& config);
std::optional<std::string> llm_config_model(const base::Json& config);

base::Json get_server_json(const ControlPlaneClient& client, std::string_view route);
// PATCH /agents/{id}/llm-config with {"llm_config_id": id or null}.
base::Json set_agent_llm_config(const ControlPlaneClient& client, std::string_view agent_id,
                                const std::optional<std::string>& config_id);
// Reads the agent's config, picks the requested one (by id, else by name) or the default.
LlmChoice choose_llm_config(const ControlPlaneClient& client, std::string_view agent_id,
                            const std::optional<std::string>& requested);
// Puts `previous` back and returns the error the connect should throw.
base::Error restore_agent_llm_config(const ClusterEntry& entry, std::string_view agent_id,
                                     const PreviousLlmConfig& previous, const base::Error& error);

RoutingCredential fetch_llm_token(const ControlPlaneClient& client, std::string_view agent_id);
// Soft: a failure becomes a note and no access.
std::optional<McpAccess> fetch_mcp_token(const ClusterEntry& entry, std::string_view agent_id, Notes& notes);
void revoke_mcp_credential(const ControlPlaneClient& client, std::string_view agent_id, Notes& notes);

enum class ProbeResult { Passed, Refused, Unchecked };
struct ProbeOutcome {
  ProbeResult result = ProbeResult::Unchecked;
  std::string message;  // the refusal's message or why it stayed unchecked
};
ProbeOutcome probe_llm_router(const ControlPlaneClient& client, std::string_view routing_token, std::string_view model);

// The compact {"token","expires_at"} form the OpenCode plugin reads.
void print_routing_credential(const RoutingCredential& credential, std::string& out);

// agents token --agent <id> --state-dir <dir>
std::vector<std::string> token_command_args(AgentKind kind);
// The executable and those arguments, each single-quoted for a shell.
std::string token_command_line(const std::filesystem::path& executable, AgentKind kind);
// `executable` with PATH = its folder, the current PATH, the extra agent folders.
base::Command agent_path_env(const std::filesystem::path& executable);
// Trimmed standard error, else trimmed standard output.
std::string command_output_text(const base::RunResult& output);
void extend_path_list(std::vector<std::filesystem::path>& list, std::vector<std::filesystem::path>&& more);

}  // namespace torvel::coding_agents
