#include "coding_agents/routing/opencode_plugin.hpp"

#include <charconv>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "coding_agents/integration/agent_dirs.hpp"

namespace torvel::coding_agents {
namespace {

std::string json_text(std::string_view s) {
  std::string out;
  base::append_json_string(out, s);
  return out;
}

// Everything after the constants: the credential cache, the fetch that carries it and the config hook.
constexpr std::string_view kPluginBodyHead = R"(
export const TorvelLlmRouter = async () => {
  let cached
  let refreshPromise

  const refresh = async () => {
    const proc = Bun.spawn(COMMAND, { stdout: "pipe", stderr: "pipe" })
    const finished = Promise.all([new Response(proc.stdout).text(), new Response(proc.stderr).text(), proc.exited])
    const outcome = await Promise.race([finished, Bun.sleep(10_000).then(() => null)])
    if (outcome === null) {
      proc.kill()
      await proc.exited.catch(() => {})
      throw new Error("The Torvel app's credential command timed out")
    }
    const [output, error, status] = outcome
    if (status !== 0) throw new Error(`The Torvel app's credential command failed: ${error.trim()}`)
    let answer
    try {
      answer = JSON.parse(output)
    } catch {
      throw new Error("The Torvel app's credential command returned an invalid response")
    }
    const expiresAt = Date.parse(answer?.expires_at)
    if (!answer?.token || !Number.isFinite(expiresAt) || expiresAt <= Date.now() + REFRESH_SKEW_MS) {
      throw new Error("The Torvel app's credential command returned an incomplete response")
    }
    cached = { token: answer.token, expiresAt }
    return cached
  }

  const credential = async () => {
    if (cached && cached.expiresAt - REFRESH_SKEW_MS > Date.now()) return cached
    refreshPromise ??= refresh().finally(() => {
      refreshPromise = undefined
    })
    return refreshPromise
  }

  const routedFetch = async (input, init = {}) => {
    for (let attempt = 1; ; attempt++) {
      const current = await credential()
      const headers = new Headers(init.headers)
      headers.set("Authorization", `Bearer ${current.token}`)
      const response = await fetch(input, { ...init, headers })
      if (response.status !== 401 || attempt === 2) return response
      cached = undefined
    }
  }

  return {
    config: async (config) => {
      config.provider ??= {}
      config.provider.torvel = {
        npm: "@ai-sdk/openai-compatible",
        name: "Torvel Router",
        options: { baseURL: BASE_URL, apiKey: "torvel-managed", fetch: routedFetch },
        models: { router: { name: "Torvel Router", tool_call: true } },
      }
      config.model = "torvel/router"
      config.small_model = "torvel/router"
)";

constexpr std::string_view kPluginMcp = R"(      config.mcp ??= {}
      config.mcp["torvel"] = { type: "remote", url: MCP_URL, headers: { Authorization: `Bearer ${MCP_TOKEN}` }, enabled: true }
)";

constexpr std::string_view kPluginTail = R"(    },
  }
}
)";

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path router_plugin_path() { return opencode_config_dir() / "plugins" / "torvel-llm-router.js"; }

std::string router_plugin_text(const std::filesystem::path& executable, std::string_view cluster_url,
                               const std::optional<McpAccess>& mcp) {
  std::string command = "[" + json_text(executable.string());
  for (const std::string& arg : token_command_args(AgentKind::OpenCode)) command += "," + json_text(arg);
  command += "]";
  while (!cluster_url.empty() && cluster_url.back() == '/') cluster_url.remove_suffix(1);

  std::string text(kRouterPluginMarker);
  text += " " + std::to_string(kRouterPluginVersion) + "\n";
  text += "// Written by the Torvel desktop app: disconnect OpenCode on its Coding harnesses page.\n";
  text += "const COMMAND = " + command + "\n";
  text += "const BASE_URL = " + json_text(std::string(cluster_url) + "/v1") + "\n";
  text += "const REFRESH_SKEW_MS = 60_000\n";
  if (mcp) {
    text += "const MCP_URL = " + json_text(mcp->gateway_url) + "\n";
    text += "const MCP_TOKEN = " + json_text(mcp->token) + "\n";
  }
  text += kPluginBodyHead;
  if (mcp) text += kPluginMcp;
  text += kPluginTail;
  return text;
}

std::optional<std::uint32_t> is_router_plugin(std::string_view text) {
  if (text.find("export const TorvelLlmRouter") == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with(kRouterPluginMarker)) return std::nullopt;
  line.remove_prefix(kRouterPluginMarker.size());
  return parse_u32(base::trim(line));
}

void check_router_plugin_replaceable(const std::filesystem::path& path, std::string_view bytes) {
  if (auto fault = base::find_utf8_fault(bytes)) {
    throw base::Error("invalid utf-8 sequence from index " + std::to_string(fault->valid_up_to))
        .wrap(path.string() + " is not a text plugin");
  }
  const auto version = is_router_plugin(bytes);
  if (version == kRouterPluginVersion) return;
  if (version) {
    throw base::Error("refusing to replace or remove OpenCode router plugin version " + std::to_string(*version) +
                      " at " + path.string());
  }
  throw base::Error("refusing to replace or remove the OpenCode plugin " + path.string() + ": Torvel didn't write it");
}

std::string write_opencode_routing_state(const OpenCodeRoutingState& state) {
  std::string out;
  base::JsonWriter w(out, base::JsonWriter::Style::kPretty);
  w.begin_object();
  write_connection_state(w, state);
  write_path_field(w, "plugin_path", state.plugin_path);
  w.field("plugin_version", state.plugin_version);
  w.field("mcp_installed", state.mcp_installed);
  w.end_object();
  return out;
}

std::optional<OpenCodeRoutingState> read_opencode_routing_state(const std::filesystem::path& path) {
  return read_routing_state_file<OpenCodeRoutingState>(path, [](base::JsonView v) {
    base::ObjectReader r(v, "struct OpenCodeRoutingState");
    OpenCodeRoutingState s;
    static_cast<ConnectionState&>(s) = read_connection_state(r);
    s.plugin_path = r.req<std::string>("plugin_path");
    s.plugin_version = r.req<std::uint32_t>("plugin_version");
    s.mcp_installed = r.or_default<bool>("mcp_installed", false);
    return s;
  });
}

}  // namespace torvel::coding_agents
