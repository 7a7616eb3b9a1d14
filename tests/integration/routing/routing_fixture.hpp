#pragma once
// A signed-in computer for routing tests: a temp home with the agents' folders, servers.json
// naming the fake server, a stand-in `claude` on PATH that records its MCP registration in a
// file, and a fake server that registers agents and hands out credentials.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/sign_in_token.hpp"
#include "support/temp_dir.hpp"

namespace torvel::test {

namespace fs = std::filesystem;
using torvel::testing::FakeAnswer;
using torvel::testing::FakeTorvelServer;

inline constexpr const char* kRoutingUser = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  try {
    return base::read_file_if_exists(path).value_or("(missing)");
  } catch (const base::Error&) {
    return "(unreadable)";
  }
}

inline std::string token_for(const std::string& user) { return sign_in_token({{"sub", user}, {"exp", 4102444800}}); }

// servers.json in `state_dir` with one server, "work", the active one; `work` is its entry.
inline void write_servers_file(const fs::path& state_dir, const base::Json& work) {
  write_text(state_dir / "servers.json", base::Json{{"active", "work"}, {"clusters", {{"work", work}}}}.dump(2));
}

struct RoutingHome {
  TempHome home;
  TempDir dir;
  ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", (dir / "state").string()};
  ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  ScopedEnv opencode_env{"OPENCODE_CONFIG_DIR", (dir / "opencode").string()};
  ScopedEnv codex_env{"CODEX_HOME", (dir / "codex").string()};
  ScopedEnv path_env{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  FakeTorvelServer server;
  std::string user = kRoutingUser;
  std::string agent_id = "a1";
  base::Json llm_config = {{"provider", "anthropic"}, {"model", "claude-x"}};

  fs::path state_dir() const { return dir / "state"; }
  fs::path settings() const { return dir / "claude/settings.json"; }
  fs::path plugin() const { return dir / "opencode/plugins/torvel-llm-router.js"; }
  // The stand-in's registration of the MCP server, and the file whose text makes the next add-json fail.
  fs::path registration() const { return dir / "claude-mcp-torvel"; }
  fs::path add_json_refusal() const { return dir / "claude-add-json-refusal"; }
  // Claude Code's user configuration, where the stand-in keeps its user-scope MCP servers too.
  fs::path user_config() const { return dir / "claude/.claude.json"; }
  // The user's own MCP server named `torvel`, registered as Claude Code would.
  void add_user_mcp_server(const std::string& json) const {
    write_text(registration(), json);
    write_text(user_config(), "{\"numStartups\": 3, \"mcpServers\": {\"torvel\": " + json + "}}");
  }

  RoutingHome() {
    write_servers_file(state_dir(), {{"url", server.url()}, {"username", "ann"}, {"token", token_for(user)}});
    install_agent("claude", "#!/bin/sh\n"
                            "echo \"$*\" >> '" + (dir / "claude.log").string() + "'\n"
                            "case \"$2\" in\n"
                            "  add-json)\n"
                            "    if [ -f '" + add_json_refusal().string() + "' ]; then cat '" + add_json_refusal().string() + "' >&2; rm '" + add_json_refusal().string() + "'; exit 1; fi\n"
                            "    if [ -f '" + registration().string() + "' ]; then echo 'MCP server torvel already exists in user config' >&2; exit 1; fi\n"
                            "    printf '%s' \"$6\" > '" + registration().string() + "'\n"
                            "    mkdir -p '" + user_config().parent_path().string() + "'\n"
                            "    printf '{\"mcpServers\":{\"torvel\":%s}}' \"$6\" > '" + user_config().string() + "' ;;\n"
                            "  remove)\n"
                            "    if [ ! -f '" + registration().string() + "' ]; then echo 'No MCP server named torvel found in user config' >&2; exit 1; fi\n"
                            "    rm '" + registration().string() + "'\n"
                            "    printf '{\"mcpServers\":{}}' > '" + user_config().string() + "' ;;\n"
                            "esac\n");
    install_agent("opencode", "#!/bin/sh\nexit 0\n");
    server.set_handler("POST", "/api/agents/coding-integrations", [this](const testing::FakeRequest&) {
      return FakeAnswer::json(200, base::Json{{"id", agent_id}, {"owner_id", user}, {"name", "my-agent"}}.dump());
    });
    server.set_handler("GET", config_route(), [this](const testing::FakeRequest&) {
      return FakeAnswer::json(200, base::Json{{"data", {{"llm_config_id", nullptr}, {"llm_config", llm_config}}}}.dump());
    });
    server.set_handler("PATCH", config_route(), [this](const testing::FakeRequest&) {
      return FakeAnswer::json(200, base::Json{{"data", {{"llm_config", llm_config}}}}.dump());
    });
    server.set_handler("POST", mcp_route(), [](const testing::FakeRequest&) {
      return FakeAnswer::json(200, R"({"data":{"token":"mcp-tok"}})");
    });
    server.set_handler("DELETE", mcp_route(), [](const testing::FakeRequest&) { return FakeAnswer::text(204, ""); });
    // Codex's connect asks for a routing credential and probes the router with it.
    server.set_handler("POST", "/api/agents/" + agent_id + "/llm-token", [](const testing::FakeRequest&) {
      return FakeAnswer::json(200, R"({"data":{"token":"route-tok","expires_at":"2030-01-01T00:00:00Z"}})");
    });
    server.set_handler("POST", "/v1/responses", [](const testing::FakeRequest&) { return FakeAnswer::json(200, "{}"); });
  }

  fs::path codex_config() const { return dir / "codex/config.toml"; }
  // A stand-in `codex` whose configuration check fails with `refusal` on standard error, or passes.
  void install_codex(const std::optional<std::string>& refusal) {
    install_agent("codex", refusal ? "#!/bin/sh\necho '" + *refusal + "' >&2\nexit 1\n" : "#!/bin/sh\nexit 0\n");
  }

  void install_agent(const std::string& name, const std::string& script) {
    write_text(dir / "bin" / name, script);
    ::chmod((dir / "bin" / name).c_str(), 0755);
  }
  std::string config_route() const { return "/api/agents/" + agent_id + "/llm-config"; }
  std::string mcp_route() const { return "/api/agents/" + agent_id + "/mcp-token"; }

  // "METHOD path" of every request the fake server got, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::size_t count(const std::string& call) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c == call;
    return n;
  }
  std::vector<std::string> patches() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "PATCH") out.push_back(r.body);
    return out;
  }
};

// What routing wrote into the agent's own files is there.
inline bool routing_in_files(const RoutingHome& h, coding_agents::AgentKind kind) {
  switch (kind) {
    case coding_agents::AgentKind::Claude: return read_text(h.settings()).find("apiKeyHelper") != std::string::npos;
    case coding_agents::AgentKind::Codex:
      return read_text(h.codex_config()).find("model_provider = \"torvel\"") != std::string::npos;
    default: return fs::exists(h.plugin());
  }
}

// A RoutingHome whose state folder is the one the command-line uninstall uses, and a stand-in
// `docker` whose commands (the uninstall's Docker step) say they started, then wait for
// release_docker() and fail as a client without an engine does.
struct UninstallHome : RoutingHome {
  fs::path data = home.home() / ".config" / "com.torvel.oss";
  fs::path state = data / "coding-agents";
  ScopedEnv uninstall_state_env{"TORVEL_DESKTOP_STATE_DIR", state.string()};

  UninstallHome() {
    install_codex(std::nullopt);
    install_agent("docker", "#!/bin/sh\n: > '" + docker_started().string() + "'\n"
                            "while [ ! -e '" + docker_gate().string() + "' ]; do sleep 0.005; done\n"
                            "echo 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  }
  fs::path docker_started() const { return dir / "docker-started"; }
  fs::path docker_gate() const { return dir / "docker-gate"; }
  void release_docker() const { write_text(docker_gate(), ""); }
  void hold_docker() const {
    fs::remove(docker_gate());
    fs::remove(docker_started());
  }
  // The uninstall reached its Docker step: it holds the agents' locks and has undone their routing.
  bool docker_reached(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(docker_started())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  static base::RunResult uninstall() {
    return base::run_process(base::Command{TORVEL_EXE, {"uninstall", "--delete-data"}},
                             {.time_limit = std::chrono::seconds(60)});
  }
};

}  // namespace torvel::test
