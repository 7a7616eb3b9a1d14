// Opt-in: the real Codex, OpenCode and Claude Code CLIs run the hooks the connect installs.
// TORVEL_AGENT_CLIS names the folder of the npm-installed CLIs (node_modules/.bin, see
// scripts/setup.sh --agent-clis); unset, the tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/codex_trust.hpp"
#include "coding_agents/integration/connect.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/integration/servers_file.hpp"
#include "coding_agents/queue/queue.hpp"
#include "coding_agents/routing/toml_edit.hpp"
#include "integration/real_agents/agent_cli.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/sign_in_token.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using torvel::base::Json;
using torvel::test::agent_cli;
using torvel::test::run_agent_cli;
using torvel::testing::FakeAnswer;
using torvel::testing::FakeRequest;

namespace {

// The fake Torvel server takes the agent's registration, and this computer is signed in to it.
void sign_in_to(torvel::testing::FakeTorvelServer& server, const std::string& registered_name) {
  server.set_handler("POST", "/api/agents/coding-integrations", [registered_name](const FakeRequest&) {
    return FakeAnswer::json(200, base::Json{{"name", registered_name}}.dump());
  });
  save_server_signin("fake", server.url(), test::sign_in_token({{"sub", "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"}}));
}

// Starts `codex exec` with a model that cannot be reached: the prompt's hook runs before the
// model is asked, then the run is cut short.
void run_codex(const fs::path& codex, const fs::path& project) {
  run_agent_cli(codex, {"exec", "--skip-git-repo-check", "hi"}, project, 8);
}

// A temp HOME where OpenCode asks the fake server's chat route and the connect has installed the
// plugin, with a project folder to run in.
struct OpenCodeHome {
  test::TempHome home;
  test::ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string()};
  test::ScopedEnv opencode_dir{"OPENCODE_CONFIG_DIR", std::nullopt};
  test::ScopedEnv no_fetch{"OPENCODE_DISABLE_MODELS_FETCH", "1"};
  torvel::testing::FakeTorvelServer server;

  // The connect's outcome; `chat` answers the model's requests.
  AgentConnectOutcome connect(std::function<FakeAnswer(const FakeRequest&)> chat) {
    sign_in_to(server, "o");
    server.set_handler("POST", "/v1/chat/completions", std::move(chat));
    fs::create_directories(opencode_config_dir());
    base::write_file(opencode_config_dir() / "opencode.json",
                     R"({"provider":{"fake":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":")" + server.url() +
                         R"(/v1","apiKey":"k"},"models":{"m1":{"tool_call":true}}}},"model":"fake/m1","small_model":"fake/m1","autoupdate":false,"share":"disabled"})");
    auto out = connect_agent_integration(AgentKind::OpenCode, IntegrationState{});
    write_session_report_script(opencode_config_dir(), "opencode", current_hook_version(AgentKind::OpenCode), TORVEL_EXE);
    fs::create_directories(project());
    return out;
  }
  fs::path project() const { return home.home() / "project"; }
};

// A signed-in home whose Codex has a config.toml (a provider that cannot be reached) and is
// connected: our hooks are installed and trusted.
struct ConnectedCodex {
  test::TempHome home;
  test::ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string()};
  test::ScopedEnv codex_home{"CODEX_HOME", (home.home() / ".codex").string()};
  torvel::testing::FakeTorvelServer server;
  std::string config_before;
  fs::path project = home.home() / "project";
  AgentConnectOutcome connected;

  ConnectedCodex() {
    sign_in_to(server, "c");
    fs::create_directories(codex_home_dir());
    fs::create_directories(project);
    base::write_file(codex_home_dir() / "config.toml",
                     "# mine\nmodel = \"m1\"\nmodel_provider = \"fake\"\n\n[model_providers.fake]\nname = \"fake\"\n"
                     "base_url = \"http://127.0.0.1:1/v1\"\nwire_api = \"responses\"\n");
    config_before = base::read_file(codex_home_dir() / "config.toml");
    connected = connect_agent_integration(AgentKind::Codex, IntegrationState{});
  }
};

}  // namespace

TEST(RealCodex, RunsTheTrustedHooksAndNoneAfterRemoval) {
  const auto cli = agent_cli("codex");
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no codex: the real agent CLIs are not tested";

  ConnectedCodex c;
  ASSERT_TRUE(c.connected.ok) << c.connected.error;
  write_session_report_script(codex_home_dir(), "codex", current_hook_version(AgentKind::Codex), TORVEL_EXE);
  const fs::path log = coding_agents_state_dir() / "report.log";

  const auto first_run = std::chrono::steady_clock::now();
  run_codex(*cli, c.project);
  EXPECT_TRUE(fs::exists(log)) << "Codex did not run the trusted hook";

  remove_agent_hooks(AgentKind::Codex);
  EXPECT_EQ(base::read_file(codex_home_dir() / "config.toml"), c.config_before);
  // The script looks again 5 s and 20 s after its hook: let those looks of the first run pass.
  std::this_thread::sleep_until(first_run + std::chrono::seconds(25));
  fs::remove(log);
  run_codex(*cli, c.project);
  EXPECT_FALSE(fs::exists(log)) << "Codex still calls the app after removal: " << base::read_file_if_exists(log).value_or("");
}

// A user's own hook next to ours: its trust record follows it when the set-up run re-installs
// our hooks (their group moves from 1 to 0) and when the uninstall removes them.
TEST(RealCodex, TheUsersTrustedHookStillRunsAfterAReinstallAndAnUninstall) {
  const auto cli = agent_cli("codex");
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no codex: the real agent CLIs are not tested";

  ConnectedCodex c;
  ASSERT_TRUE(c.connected.ok) << c.connected.error;

  // The user's group after ours, trusted as Codex trusts it.
  const fs::path marker = c.home.home() / "user-hook.log";
  const Json hook = {{"type", "command"}, {"command", "printf x >> '" + marker.string() + "'"}, {"timeout", 10}};
  const fs::path hooks_json = codex_home_dir() / "hooks.json";
  Json doc = base::parse_json(base::read_file(hooks_json));
  doc["hooks"]["UserPromptSubmit"].push_back(Json{{"hooks", Json::array({hook})}});
  base::write_file(hooks_json, base::to_pretty_json(doc));
  base::write_file(codex_home_dir() / "config.toml",
                   base::read_file(codex_home_dir() / "config.toml") + "\n[hooks.state." +
                       toml_string(codex_trust_key(hooks_json, "user_prompt_submit", 1, 0)) +
                       "]\ntrusted_hash = " + toml_string(codex_trusted_hash("user_prompt_submit", hook)) + "\n");
  run_codex(*cli, c.project);
  ASSERT_TRUE(fs::exists(marker)) << "Codex did not run the user's trusted hook";

  ASSERT_TRUE(connect_agent_integration(AgentKind::Codex, IntegrationState{}).ok);
  EXPECT_EQ(base::parse_json(base::read_file(hooks_json))["hooks"]["UserPromptSubmit"][0]["hooks"][0], hook);
  fs::remove(marker);
  run_codex(*cli, c.project);
  EXPECT_TRUE(fs::exists(marker)) << "the user's hook stopped running after the re-install";

  remove_agent_hooks(AgentKind::Codex);
  fs::remove(marker);
  run_codex(*cli, c.project);
  EXPECT_TRUE(fs::exists(marker)) << "the user's hook stopped running after the uninstall";
}

TEST(RealOpenCode, LoadsThePluginThatReportsEachTurn) {
  const auto cli = agent_cli("opencode");
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no opencode: the real agent CLIs are not tested";

  // The Torvel server for the registration and a model that answers every chat with one word.
  OpenCodeHome h;
  const auto out = h.connect([](const FakeRequest&) { return test::chat_stream(); });
  ASSERT_TRUE(out.ok) << out.error;
  const fs::path log = coding_agents_state_dir() / "report.log";

  const auto run = run_agent_cli(*cli, {"run", "say", "hi"}, h.project(), 60);
  EXPECT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  // The plugin starts the script without waiting; give it a moment after OpenCode has exited.
  for (int i = 0; i < 50 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(log)) << "OpenCode did not start the report script";

  remove_agent_hooks(AgentKind::OpenCode);
  EXPECT_FALSE(fs::exists(opencode_plugin_path()));
}

// The real OpenCode with the plugin the connect installs: a session of two turns, then
// `run --continue --fork` with a third. The fork holds copies of the first two; each turn still
// reaches the server once, with its own tokens.
TEST(RealOpenCode, AForkReportsOnlyItsOwnTurn) {
  const auto cli = agent_cli("opencode");
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no opencode: the real agent CLIs are not tested";

  OpenCodeHome h;
  // Each prompt's answer has its own usage; the title's request has no tools.
  const auto out = h.connect([](const FakeRequest& r) {
    std::uint64_t input = 5;
    if (r.body.find("\"tools\"") != std::string::npos) {
      input = r.body.find("third prompt") != std::string::npos    ? 333
              : r.body.find("second prompt") != std::string::npos ? 222
                                                                  : 111;
    }
    const std::string usage = R"({"prompt_tokens":)" + std::to_string(input) + R"(,"completion_tokens":1,"total_tokens":1})";
    const std::string chunk = R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"role":"assistant","content":"Done."},"finish_reason":null}]})";
    const std::string done = R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":)" + usage + "}";
    return FakeAnswer::text(200, "data: " + chunk + "\n\ndata: " + done + "\n\ndata: [DONE]\n\n")
        .header("Content-Type", "text/event-stream");
  });
  ASSERT_TRUE(out.ok) << out.error;

  // The turns the server took: prompt and input tokens.
  auto delivered = [&] {
    std::multiset<std::pair<std::string, std::uint64_t>> turns;
    for (const auto& r : h.server.requests()) {
      if (r.target.substr(0, r.target.find('?')) != torvel::testing::kEventBatchRoute) continue;
      const base::Json batch = base::parse_json(r.body);
      for (const auto& e : batch["events"]) {
        turns.emplace(e["turn"]["prompt"].get<std::string>(), e["turn"]["llm_calls"][0]["input_tokens"].get<std::uint64_t>());
      }
    }
    return turns;
  };
  for (std::vector<std::string> args : {std::vector<std::string>{"run", "first", "prompt"},
                                        {"run", "--continue", "second", "prompt"},
                                        {"run", "--continue", "--fork", "third", "prompt"}}) {
    const auto run = run_agent_cli(*cli, args, h.project(), 60);
    ASSERT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  }
  // The fork's report queues all it finds at once: wait for its turn, then for the queue to empty.
  for (int i = 0; i < 300; ++i) {
    const auto turns = delivered();
    const bool fork_seen = std::any_of(turns.begin(), turns.end(), [](const auto& t) { return t.first == "third prompt"; });
    if (fork_seen && queued_event_ids(coding_agents_state_dir()).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(delivered(), (std::multiset<std::pair<std::string, std::uint64_t>>{
                             {"first prompt", 111}, {"second prompt", 222}, {"third prompt", 333}}))
      << base::read_file_if_exists(coding_agents_state_dir() / "report.log").value_or("");
  remove_agent_hooks(AgentKind::OpenCode);
}

TEST(RealClaudeCode, RunsTheStopHookAndNoneAfterRemoval) {
  const auto cli = agent_cli("claude");
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no claude: the real agent CLIs are not tested";

  test::TempHome home;
  test::ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string());
  test::ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", (home.home() / "claude-config").string());
  torvel::testing::FakeTorvelServer server;
  test::ScopedEnv base_url("ANTHROPIC_BASE_URL", server.url());
  test::ScopedEnv key("ANTHROPIC_API_KEY", "k");
  sign_in_to(server, "c");
  server.set_handler("POST", "/v1/messages", [](const FakeRequest&) { return test::anthropic_stream(); });
  fs::create_directories(claude_home_dir());

  const auto out = connect_agent_integration(AgentKind::Claude, IntegrationState{});
  ASSERT_TRUE(out.ok) << out.error;
  write_session_report_script(claude_home_dir(), "claude", current_hook_version(AgentKind::Claude), TORVEL_EXE);
  fs::create_directories(home.home() / "project");
  const fs::path log = coding_agents_state_dir() / "report.log";

  const auto first_run = std::chrono::steady_clock::now();
  const auto run = run_agent_cli(*cli, {"-p", "say hi"}, home.home() / "project", 90);
  EXPECT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  EXPECT_TRUE(fs::exists(log)) << "Claude Code did not run the Stop hook";
  // The hook's report queued the turn; the upload it starts may already have delivered it.
  std::size_t turns = 0;
  for (int i = 0; i < 50 && turns == 0; ++i) {
    turns = queued_event_ids(coding_agents_state_dir()).size() + server.accepted_event_ids().size();
    if (turns == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(turns, 1u) << base::read_file_if_exists(log).value_or("");

  remove_agent_hooks(AgentKind::Claude);
  std::this_thread::sleep_until(first_run + std::chrono::seconds(22));
  fs::remove(log);
  run_agent_cli(*cli, {"-p", "say hi"}, home.home() / "project", 90);
  EXPECT_FALSE(fs::exists(log)) << "Claude Code still calls the app after removal";
}
