/*
 * Runs connect_agent_integration for real against a temporary HOME and a fake server on this
 * machine, and checks what it sends, writes and saves. Each test builds one Connected fixture,
 * which makes the agents' folders, saves a sign-in and installs a default server answer. The test
 * then spoils one thing or nothing, connects, and compares the returned outcome with the files on
 * disk and the requests the server recorded. Between them the tests cover a full connect,
 * reconnect and removal, the failures and their rollback, and two processes connecting at once.
 */
#include "coding_agents/integration/connect.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/codex_trust.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/integration/hook_status.hpp"
#include "coding_agents/integration/servers_file.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/sign_in_token.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using base::Json;
using torvel::testing::FakeAnswer;
using torvel::testing::FakeTorvelServer;
using test::ScopedEnv;
using test::sign_in_token;
using test::TempHome;

namespace {

constexpr const char* kRoute = "/api/agents/coding-integrations";
// Has to be a valid UUID: connecting refuses a token whose subject is not one, and the saved
// binding is compared with this value parsed.
constexpr const char* kUser = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// A temp HOME holding the four agents' folders, signed in to the fake server.
struct Connected {
  // Declared first because the state folder below is built from its path, and members are
  // initialised in declaration order. Destruction runs the other way, so the environment is put
  // back and the server is gone before the folder is.
  TempHome home;
  ScopedEnv state{"TORVEL_DESKTOP_STATE_DIR", (home.home() / "state").string()};
  // With no PATH, an agent counts as found only through its folder. Otherwise a claude program
  // installed on the test machine would defeat the "agent not detected" case.
  ScopedEnv path{"PATH", std::nullopt};
  ScopedEnv codex{"CODEX_HOME", std::nullopt};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", std::nullopt};
  FakeTorvelServer server;

  // The folders are made before anything connects, since a missing one makes its agent undetected.
  // The sign-in URL is saved with a trailing slash, while the binding checked later has none, so
  // this also covers the slash being dropped.
  Connected() {
    for (AgentKind kind : kAllAgents) fs::create_directories(agent_config_dir(kind));
    save_server_signin("fake", server.url() + "/", sign_in_token({{"sub", kUser}, {"username", "ann"}}));
    // The default answer builds the name from the id in the request, so "codex" comes back as
    // "agent-codex". A test can then tell that the name it reads was made from its own request.
    server.set_handler("POST", kRoute, [](const torvel::testing::FakeRequest& r) {
      const Json body = Json::parse(r.body);
      return FakeAnswer::json(200, Json{{"name", "agent-" + body["integration_id"].get<std::string>()},
                                        {"created", true}}.dump());
    });
  }
  fs::path h() const { return home.home(); }
};

std::string file(const fs::path& p) { return base::read_file(p); }

}  // namespace

TEST(AgentConnect, ConnectsAllFourAgentsAgainstTheServer) {
  Connected env;
  const fs::path h = env.h();
  for (AgentKind kind : kAllAgents) {
    // Each call gets an empty state, yet four agents are expected in the saved one below. Saving
    // therefore has to add to what is on disk and not replace it with the state passed in.
    const AgentConnectOutcome out = connect_agent_integration(kind, IntegrationState{});
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.display_name, agent_display_name(kind));
    EXPECT_EQ(out.agent_name, "agent-" + std::string(agent_id(kind)));
    EXPECT_TRUE(out.created);
    EXPECT_EQ(out.hint, connect_hint(kind));
  }
  const auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Index 1 relies on Codex being second in kAllAgents, as requests are recorded in the order of
  // the loop.
  EXPECT_EQ(requests[1].body, R"({"integration_id":"codex"})");
  EXPECT_EQ(requests[1].authorization, "Bearer " + sign_in_token({{"sub", kUser}, {"username", "ann"}}));
  EXPECT_EQ(requests[1].content_type, "application/json; charset=utf-8");

  const std::string claude_cmd = "bash '" + (h / ".claude/hooks/torvel-session-report.sh").string() + "'";
  const std::string group = R"({"hooks": [{"command": ")" + claude_cmd + R"(", "timeout": 10, "type": "command"}], "matcher": "*"})";
  // Compared as exact text, so key order, the two-space indent and the missing final newline all
  // count. Any change to how settings are written shows up here.
  EXPECT_EQ(file(h / ".claude/settings.json"),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n            \"command\": \"" +
                claude_cmd +
                "\",\n            \"timeout\": 10,\n            \"type\": \"command\"\n          }\n        ],\n"
                "        \"matcher\": \"*\"\n      }\n    ],\n    \"SubagentStop\": [\n      {\n        \"hooks\": [\n"
                "          {\n            \"command\": \"" +
                claude_cmd +
                "\",\n            \"timeout\": 10,\n            \"type\": \"command\"\n          }\n        ],\n"
                "        \"matcher\": \"*\"\n      }\n    ]\n  }\n}");
  for (AgentKind kind : kAllAgents) {
    const fs::path script = session_report_script_path(agent_config_dir(kind));
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    EXPECT_NE(file(script).find("agents report --agent '" + std::string(agent_id(kind)) + "'"), std::string::npos);
  }
  // Codex: each of the four entries has its trust record.
  const std::string codex_cmd = "bash '" + (h / ".codex/hooks/torvel-session-report.sh").string() + "'";
  const std::string config = file(h / ".codex/config.toml");
  for (const char* event : {"user_prompt_submit", "pre_tool_use", "post_tool_use", "stop"}) {
    const std::string key = (h / ".codex/hooks.json").string() + ":" + event + ":0:0";
    // The hash is worked out from the event and the hook's own type, command and timeout. Changing
    // any of these in the installed hook without changing them here makes the lookup in
    // config.toml fail.
    const std::string hash = codex_trusted_hash(event, Json{{"type", "command"}, {"command", codex_cmd}, {"timeout", 10}});
    EXPECT_NE(config.find("[hooks.state.\"" + key + "\"]\ntrusted_hash = \"" + hash + "\"\n"), std::string::npos)
        << config;
  }
  EXPECT_NE(file(opencode_plugin_path()).find("Bun.spawn([\"" + session_report_script_path(opencode_config_dir()).string() + "\"]"), std::string::npos);
  EXPECT_NE(file(cursor_config_dir() / "hooks.json").find("\"version\": 1"), std::string::npos);

  const IntegrationState state = load_integration_state();
  ASSERT_EQ(state.agents.size(), 4u);
  const AgentState& codex = state.agents.at("codex");
  EXPECT_EQ(codex.agent_name, "agent-codex");
  EXPECT_TRUE(codex.capture_content);
  EXPECT_EQ(codex.hook_version, 2u);
  EXPECT_EQ(codex.binding, (InstallationBinding{"fake", env.server.url(), *base::Uuid::parse(kUser)}));
  for (const auto& row : detect_coding_agents()) EXPECT_TRUE(row.active) << row.name << ": " << row.status;

  // Connecting again keeps one entry per event, the trust records valid, and capture_content.
  IntegrationState chosen = state;
  // Turned off both in the saved file and in the state passed to the reconnect. A reconnect that
  // fell back to the value of a first connect, true, would fail the check below.
  chosen.agents["codex"].capture_content = false;
  write_integration_state(chosen);
  const std::string hooks_before = file(h / ".codex/hooks.json");
  EXPECT_TRUE(connect_agent_integration(AgentKind::Codex, chosen).ok);
  EXPECT_EQ(file(h / ".codex/hooks.json"), hooks_before);
  EXPECT_EQ(file(h / ".codex/config.toml"), config);
  EXPECT_FALSE(load_integration_state().agents.at("codex").capture_content);

  // Removal takes out every entry and record and leaves the user's files otherwise as they were.
  for (AgentKind kind : kAllAgents) remove_agent_hooks(kind);
  // The emptied "hooks" object stays in settings.json. config.toml ends up empty because the
  // fixture never created one, so it held nothing but the trust records.
  EXPECT_EQ(file(h / ".claude/settings.json"), "{\n  \"hooks\": {}\n}");
  EXPECT_EQ(file(h / ".codex/config.toml"), "");
  EXPECT_FALSE(fs::exists(opencode_plugin_path()));
  for (AgentKind kind : kAllAgents) EXPECT_FALSE(fs::exists(session_report_script_path(agent_config_dir(kind))));
}

// Each row spoils one thing before a Claude connect. Its request count tells how far the connect
// got: 0 means it stopped before asking the server, 1 means it failed on the answer or during the
// install after it.
TEST(AgentConnect, EachFailureIsToldAndLeavesTheHookFileAlone) {
  struct Case {
    const char* name;
    std::function<void(Connected&)> arrange;
    std::string want;  // the error text; "{url}" stands for the server's URL
    std::size_t requests;
  };
  // The comma before the closing brace makes this invalid JSON, so the installer must refuse the
  // file and not rewrite it.
  const std::string user_settings = "{\"model\": \"x\",}";
  const Case cases[] = {
      {"agent not detected", [](Connected& e) { fs::remove_all(e.h() / ".claude"); },
       "Claude Code was not found on this machine (no 'claude' on PATH, no ~/.claude)", 0},
      {"no active server", [](Connected&) { base::write_file(servers_file_path(), R"({"clusters":{}})"); },
       "not signed in to a Torvel server yet", 0},
      {"active server missing", [](Connected&) { base::write_file(servers_file_path(), R"({"active":"gone"})"); },
       "server 'gone' not found", 0},
      {"subject not a UUID",
       [](Connected& e) { save_server_signin("fake", e.server.url(), sign_in_token({{"sub", "alice"}})); },
       "active cluster token has no valid user UUID subject", 0},
      {"no token",
       [](Connected& e) { base::write_file(servers_file_path(), R"({"active":"a","clusters":{"a":{"url":"http://x"}}})"); },
       "active cluster token has no valid user UUID subject", 0},
      {"server answers 401",
       [](Connected& e) { e.server.push("POST", kRoute, FakeAnswer::text(401, " token expired \n")); },
       "{url}/api/agents/coding-integrations answered 401: token expired", 1},
      {"answer not JSON", [](Connected& e) { e.server.push("POST", kRoute, FakeAnswer::text(200, "<html>")); }, "", 1},
      {"answer without name",
       [](Connected& e) { e.server.push("POST", kRoute, FakeAnswer::json(200, R"({"created":true})")); },
       "coding-agent registration response is missing its name", 1},
      {"settings.json not valid JSON",
       [&](Connected& e) { base::write_file(e.h() / ".claude/settings.json", user_settings); },
       "{home}/.claude/settings.json is not valid JSON — fix or move it, then retry", 1},
      {"a file where hooks/ must be",
       [](Connected& e) { base::write_file(e.h() / ".claude/hooks", "x"); }, "failed to create {home}/.claude/hooks", 1},
      {"config.json not readable",
       [](Connected&) { base::write_file(coding_agents_state_dir() / "config.json", "{"); },
       "failed to save integration state; installation rolled back: failed to parse ", 1},
  };
  for (const auto& c : cases) {
    Connected env;
    const std::string settings_before = "{\"user\": true}";
    base::write_file(env.h() / ".claude/settings.json", settings_before);
    c.arrange(env);
    // Read after arrange, because a row may have replaced the settings itself. The empty fallback
    // serves the row that deletes the whole folder.
    const std::string settings = base::read_file_if_exists(env.h() / ".claude/settings.json").value_or("");
    const AgentConnectOutcome out = connect_agent_integration(AgentKind::Claude, IntegrationState{});
    EXPECT_FALSE(out.ok) << c.name;
    std::string want = c.want;
    for (auto [from, to] : {std::pair<std::string, std::string>{"{url}", env.server.url()}, {"{home}", env.h().string()}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    // Only the start is compared, as some errors end in details that vary. The row with an empty
    // text accepts any message, so there only the failure, the request count and the files are
    // checked.
    EXPECT_TRUE(out.error.starts_with(want)) << c.name << ": " << out.error;
    EXPECT_EQ(env.server.request_count(), c.requests) << c.name;
    if (fs::is_regular_file(env.h() / ".claude/settings.json")) {
      EXPECT_EQ(file(env.h() / ".claude/settings.json"), settings) << c.name;
    }
    EXPECT_FALSE(fs::exists(session_report_script_path(env.h() / ".claude"))) << c.name;
    // The other agents still connect (as long as the server and config.json can be reached).
    if (c.requests == 1 && !out.error.starts_with("failed to save")) {
      EXPECT_TRUE(connect_agent_integration(AgentKind::Cursor, IntegrationState{}).ok) << c.name;
    }
  }
}

// Makes the install fail at two points, writing settings.json and then saving the state, and
// checks that the script returns to what it was before: absent at first, the earlier text later.
TEST(AgentConnect, AFailedInstallKeepsOnlyTheScriptThatWasThereBefore) {
  Connected env;
  const fs::path settings = env.h() / ".claude/settings.json";
  const fs::path script = session_report_script_path(env.h() / ".claude");
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  base::write_file(settings, "{}");
  fs::permissions(settings, read_only);  // refused by its mode bits, even for root

  // A first install that fails leaves no script behind.
  AgentConnectOutcome out = connect_agent_integration(AgentKind::Claude, IntegrationState{});
  EXPECT_TRUE(out.error.starts_with("failed to write " + settings.string())) << out.error;
  EXPECT_FALSE(fs::exists(script));

  fs::permissions(settings, read_only | fs::perms::owner_write);
  ASSERT_TRUE(connect_agent_integration(AgentKind::Claude, IntegrationState{}).ok);
  // An earlier connect's script, which the installed hooks still run.
  const std::string earlier = file(script) + "# earlier\n";
  // The added line makes this script differ from a newly generated one, so the checks below can
  // tell a restored script from one just written again.
  base::write_file(script, earlier);
  const std::string hooks = file(settings);
  ASSERT_NE(hooks.find(kReportScriptName), std::string::npos);

  // A re-install that fails puts that script back as it was.
  fs::permissions(settings, read_only);
  out = connect_agent_integration(AgentKind::Claude, IntegrationState{});
  EXPECT_TRUE(out.error.starts_with("failed to write " + settings.string())) << out.error;
  EXPECT_EQ(file(settings), hooks);
  ASSERT_TRUE(fs::exists(script));
  EXPECT_EQ(file(script), earlier);

  // So does one whose record cannot be saved.
  fs::permissions(settings, read_only | fs::perms::owner_write);
  // With settings.json writable again, the install gets past the hooks and fails only at the state
  // file, which is cut-off JSON. Both the hooks and the script must then be rolled back.
  base::write_file(coding_agents_state_dir() / "config.json", "{");
  out = connect_agent_integration(AgentKind::Claude, IntegrationState{});
  EXPECT_TRUE(out.error.starts_with("failed to save integration state; installation rolled back")) << out.error;
  EXPECT_EQ(file(settings), hooks);
  EXPECT_EQ(file(script), earlier);
}

TEST(AgentConnect, UnreachableServerAndCodexConfigThatIsNotToml) {
  Connected env;
  // Nothing is expected to listen on port 1, so the connection is refused at once and no timeout
  // is waited for. Saving under the same name further down points the sign-in back to the fake
  // server.
  save_server_signin("fake", "http://127.0.0.1:1", sign_in_token({{"sub", kUser}}));
  AgentConnectOutcome out = connect_agent_integration(AgentKind::Cursor, IntegrationState{});
  EXPECT_TRUE(out.error.starts_with("cannot reach control plane: ")) << out.error;

  save_server_signin("fake", env.server.url(), sign_in_token({{"sub", kUser}}));
  const fs::path config = env.h() / ".codex/config.toml";
  // A key without a value is not valid TOML. The file must keep this text, and neither hooks.json
  // nor the script may be left behind.
  base::write_file(config, "model = \n");
  out = connect_agent_integration(AgentKind::Codex, IntegrationState{});
  EXPECT_TRUE(out.error.starts_with(config.string() + " is not valid TOML: ")) << out.error;
  EXPECT_EQ(file(config), "model = \n");
  EXPECT_FALSE(fs::exists(env.h() / ".codex/hooks.json"));
  EXPECT_FALSE(fs::exists(session_report_script_path(env.h() / ".codex")));
}

// Each process connects two agents in turn and passes an empty state every time. If one saved over
// the other's entries without merging them, fewer than four agents would remain.
TEST(AgentConnect, TwoProcessesConnectingAtOnceKeepBothAgents) {
  Connected env;
  const std::string probe = TORVEL_BINARY_DIR "/tests/connect_probe";
  std::vector<std::thread> runs;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // The results are read only after both joins.
  std::vector<base::RunResult> results(2);
  const std::vector<std::vector<std::string>> agents = {{"claude", "opencode"}, {"codex", "cursor"}};
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    runs.emplace_back([&, i] { results[i] = base::run_process(base::Command{probe, agents[i]}); });
  }
  for (auto& t : runs) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.status.success()) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(load_integration_state().agents.size(), 4u);
}
