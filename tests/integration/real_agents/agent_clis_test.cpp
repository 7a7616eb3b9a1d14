// Opt-in: the real Codex, OpenCode and Claude Code CLIs run the hooks the connect installs.
// TORVEL_AGENT_CLIS names the folder of the npm-installed CLIs (node_modules/.bin, see
// scripts/setup.sh --agent-clis); unset, the tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/connect.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/integration/servers_file.hpp"
#include "coding_agents/queue/queue.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;

namespace {

// Starts `codex exec` with a model that cannot be reached: the prompt's hook runs before the
// model is asked, then the run is cut short.
void run_codex(const fs::path& cli, const fs::path& project) {
  base::Command cmd{cli / "codex", {"exec", "--skip-git-repo-check", "hi"}};
  cmd.cwd = project;
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(8);
  base::run_process(cmd, options);
}

}  // namespace

TEST(RealCodex, RunsTheTrustedHooksAndNoneAfterRemoval) {
  const char* clis = std::getenv("TORVEL_AGENT_CLIS");
  if (clis == nullptr || *clis == '\0') GTEST_SKIP() << "TORVEL_AGENT_CLIS is not set: the real agent CLIs are not tested";
  const fs::path cli(clis);
  if (!fs::exists(cli / "codex")) GTEST_SKIP() << "no codex in " << cli;

  test::TempHome home;
  test::ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string());
  test::ScopedEnv codex_home("CODEX_HOME", (home.home() / ".codex").string());
  torvel::testing::FakeTorvelServer server;
  server.set_handler("POST", "/api/agents/coding-integrations",
                     [](const torvel::testing::FakeRequest&) { return torvel::testing::FakeAnswer::json(200, R"({"name":"c"})"); });
  const std::string claims = R"({"sub":"3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"})";
  save_server_signin("fake", server.url(),
                     "h." + base::base64_encode(claims, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded) + ".s");
  fs::create_directories(codex_home_dir());
  base::write_file(codex_home_dir() / "config.toml",
                   "# mine\nmodel = \"m1\"\nmodel_provider = \"fake\"\n\n[model_providers.fake]\nname = \"fake\"\n"
                   "base_url = \"http://127.0.0.1:1/v1\"\nwire_api = \"responses\"\n");
  const std::string config_before = base::read_file(codex_home_dir() / "config.toml");

  const auto out = connect_agent_integration(AgentKind::Codex, IntegrationState{});
  ASSERT_TRUE(out.ok) << out.error;
  write_session_report_script(codex_home_dir(), "codex", current_hook_version(AgentKind::Codex), TORVEL_EXE);
  fs::create_directories(home.home() / "project");
  const fs::path log = coding_agents_state_dir() / "report.log";

  const auto first_run = std::chrono::steady_clock::now();
  run_codex(cli, home.home() / "project");
  EXPECT_TRUE(fs::exists(log)) << "Codex did not run the trusted hook";

  remove_agent_hooks(AgentKind::Codex);
  EXPECT_EQ(base::read_file(codex_home_dir() / "config.toml"), config_before);
  // The script looks again 5 s and 20 s after its hook: let those looks of the first run pass.
  std::this_thread::sleep_until(first_run + std::chrono::seconds(25));
  fs::remove(log);
  run_codex(cli, home.home() / "project");
  EXPECT_FALSE(fs::exists(log)) << "Codex still calls the app after removal: " << base::read_file_if_exists(log).value_or("");
}

TEST(RealOpenCode, LoadsThePluginThatReportsEachTurn) {
  const char* clis = std::getenv("TORVEL_AGENT_CLIS");
  if (clis == nullptr || *clis == '\0') GTEST_SKIP() << "TORVEL_AGENT_CLIS is not set: the real agent CLIs are not tested";
  const fs::path cli(clis);
  if (!fs::exists(cli / "opencode")) GTEST_SKIP() << "no opencode in " << cli;

  test::TempHome home;
  test::ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string());
  test::ScopedEnv opencode_dir("OPENCODE_CONFIG_DIR", std::nullopt);
  test::ScopedEnv no_fetch("OPENCODE_DISABLE_MODELS_FETCH", "1");
  // The Torvel server for the registration and a model that answers every chat with one word.
  torvel::testing::FakeTorvelServer server;
  server.set_handler("POST", "/api/agents/coding-integrations",
                     [](const torvel::testing::FakeRequest&) { return torvel::testing::FakeAnswer::json(200, R"({"name":"o"})"); });
  server.set_handler("POST", "/v1/chat/completions", [](const torvel::testing::FakeRequest&) {
    const std::string chunk = R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hello"},"finish_reason":null}]})";
    const std::string done = R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})";
    return torvel::testing::FakeAnswer::text(200, "data: " + chunk + "\n\ndata: " + done + "\n\ndata: [DONE]\n\n")
        .header("Content-Type", "text/event-stream");
  });
  const std::string claims = R"({"sub":"3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"})";
  save_server_signin("fake", server.url(),
                     "h." + base::base64_encode(claims, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded) + ".s");
  fs::create_directories(opencode_config_dir());
  base::write_file(opencode_config_dir() / "opencode.json",
                   R"({"provider":{"fake":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":")" + server.url() +
                       R"(/v1","apiKey":"k"},"models":{"m1":{"tool_call":true}}}},"model":"fake/m1","small_model":"fake/m1","autoupdate":false,"share":"disabled"})");

  const auto out = connect_agent_integration(AgentKind::OpenCode, IntegrationState{});
  ASSERT_TRUE(out.ok) << out.error;
  write_session_report_script(opencode_config_dir(), "opencode", current_hook_version(AgentKind::OpenCode), TORVEL_EXE);
  fs::create_directories(home.home() / "project");
  const fs::path log = coding_agents_state_dir() / "report.log";

  base::Command cmd{cli / "opencode", {"run", "say", "hi"}};
  cmd.cwd = home.home() / "project";
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  const auto run = base::run_process(cmd, options);
  EXPECT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  // The plugin starts the script without waiting; give it a moment after OpenCode has exited.
  for (int i = 0; i < 50 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(log)) << "OpenCode did not start the report script";

  remove_agent_hooks(AgentKind::OpenCode);
  EXPECT_FALSE(fs::exists(opencode_plugin_path()));
}

TEST(RealClaudeCode, RunsTheStopHookAndNoneAfterRemoval) {
  const char* clis = std::getenv("TORVEL_AGENT_CLIS");
  if (clis == nullptr || *clis == '\0') GTEST_SKIP() << "TORVEL_AGENT_CLIS is not set: the real agent CLIs are not tested";
  const fs::path cli(clis);
  if (!fs::exists(cli / "claude")) GTEST_SKIP() << "no claude in " << cli;

  test::TempHome home;
  test::ScopedEnv state("TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string());
  test::ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", (home.home() / "claude-config").string());
  torvel::testing::FakeTorvelServer server;
  test::ScopedEnv base_url("ANTHROPIC_BASE_URL", server.url());
  test::ScopedEnv key("ANTHROPIC_API_KEY", "k");
  server.set_handler("POST", "/api/agents/coding-integrations",
                     [](const torvel::testing::FakeRequest&) { return torvel::testing::FakeAnswer::json(200, R"({"name":"c"})"); });
  // A model that answers every message with one word, as a stream.
  server.set_handler("POST", "/v1/messages", [](const torvel::testing::FakeRequest&) {
    std::string sse;
    auto event = [&](const char* type, const std::string& data) { sse += std::string("event: ") + type + "\ndata: " + data + "\n\n"; };
    event("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})");
    event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})");
    event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":1}})");
    event("message_stop", R"({"type":"message_stop"})");
    return torvel::testing::FakeAnswer::text(200, sse).header("Content-Type", "text/event-stream");
  });
  const std::string claims = R"({"sub":"3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"})";
  save_server_signin("fake", server.url(),
                     "h." + base::base64_encode(claims, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded) + ".s");
  fs::create_directories(claude_home_dir());

  const auto out = connect_agent_integration(AgentKind::Claude, IntegrationState{});
  ASSERT_TRUE(out.ok) << out.error;
  write_session_report_script(claude_home_dir(), "claude", current_hook_version(AgentKind::Claude), TORVEL_EXE);
  fs::create_directories(home.home() / "project");
  const fs::path log = coding_agents_state_dir() / "report.log";

  base::Command cmd{cli / "claude", {"-p", "say hi"}};
  cmd.cwd = home.home() / "project";
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(90);
  const auto first_run = std::chrono::steady_clock::now();
  const auto run = base::run_process(cmd, options);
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
  base::run_process(cmd, options);
  EXPECT_FALSE(fs::exists(log)) << "Claude Code still calls the app after removal";
}
