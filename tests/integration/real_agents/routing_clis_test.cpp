// Opt-in: the real Claude Code, Codex and OpenCode CLIs routed through the fake Torvel server.
// Each agent's own steps write its configuration with this build's executable as the token
// command; the agent then reaches the server's model route with the token `agents token` got,
// and after the disconnect it calls its user's own model server again, not ours.
// TORVEL_AGENT_CLIS names the folder of the npm-installed CLIs; unset, the tests skip.

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "coding_agents/routing/claude_routing.hpp"
#include "coding_agents/routing/codex_routing.hpp"
#include "coding_agents/routing/connect_flow.hpp"
#include "coding_agents/routing/opencode_routing.hpp"
#include "integration/real_agents/agent_cli.hpp"
#include "integration/routing/routing_fixture.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using base::Json;
using torvel::test::agent_cli;
using torvel::test::anthropic_stream;
using torvel::test::chat_stream;
using torvel::testing::FakeAnswer;
using torvel::testing::FakeRequest;
using torvel::testing::FakeTorvelServer;

namespace {

// The signed-in computer with the real CLIs first on PATH and no stand-ins.
struct RealRouting {
  // Members initialize in declaration order: cli comes before path, which reads its parent folder,
  // and h before project, which is built from h.dir.
  fs::path cli;
  test::RoutingHome h;
  // With the CLI at /opt/clis/claude this gives "/opt/clis:/usr/bin:/bin". It is declared after h
  // so that this value is the one in force once the whole struct is built.
  test::ScopedEnv path{"PATH", cli.parent_path().string() + ":/usr/bin:/bin"};
  // A key inherited from the developer's shell could otherwise travel in x-api-key, one of the two
  // places carries_route_token looks for the token.
  test::ScopedEnv no_key{"ANTHROPIC_API_KEY", std::nullopt};
  test::ScopedEnv quiet{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  test::ScopedEnv no_fetch{"OPENCODE_DISABLE_MODELS_FETCH", "1"};
  FakeTorvelServer own;  // the user's own model server, before and after routing
  fs::path project = h.dir / "project";

  explicit RealRouting(fs::path cli_path) : cli(std::move(cli_path)) {
    fs::remove(h.dir / "bin/claude");
    fs::remove(h.dir / "bin/opencode");
    fs::create_directories(project);
  }

  // The server address is used in both state and entry, and h.user gives both the principal and
  // the token. Each pair must stay in step, or the connection would describe two different
  // sign-ins. Only the agent kind and llm_config vary between tests.
  RoutingConnection connection(AgentKind kind, const Json& llm_config) const {
    RoutingConnection c;
    c.state.integration_id = std::string(agent_id(kind));
    c.state.cluster = "work";
    c.state.cluster_url = h.server.url();
    c.state.principal_id = h.user;
    c.state.agent_id = h.agent_id;
    c.state.agent_name = "agent";
    c.state.executable = fs::path(TORVEL_EXE);
    c.entry = {h.server.url(), "ann", test::token_for(h.user)};
    c.llm_config = llm_config;
    return c;
  }

  // The result is returned unchecked, so a caller that needs the agent to succeed must test the
  // status itself. `seconds` is the limit for one start of the CLI.
  base::RunResult run(std::vector<std::string> args, int seconds = 90) const {
    return test::run_agent_cli(cli, std::move(args), project, seconds);
  }

  // Requests to `path` (query ignored) on `server`, and whether one carried the routing token.
  static std::vector<FakeRequest> to(const FakeTorvelServer& server, const std::string& path) {
    // Without a '?' find gives npos and substr keeps the whole target. "/v1/messages?beta=true"
    // therefore matches "/v1/messages", while "/v1/messages/count_tokens" does not. The matches
    // are copies, so a caller can keep the list as a baseline while the server receives more
    // requests.
    std::vector<FakeRequest> out;
    for (const auto& r : server.requests())
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }
  static bool carries_route_token(const FakeRequest& r) {
    // Either header is accepted, since the agents differ in how they send a key. Header names
    // ignore case in HTTP; the token itself must match exactly.
    if (r.authorization == "Bearer route-tok") return true;
    for (const auto& [name, value] : r.headers)
      if (base::ascii_lower(name) == "x-api-key" && value == "route-tok") return true;
    return false;
  }
};

}  // namespace

TEST(RealClaudeCodeRouting, CallsTheRouterWithTheAppsTokenAndItsOwnServerAfterDisconnect) {
  const auto cli = agent_cli("claude");
  // The skip returns from the test, so it has to stand before cli is dereferenced.
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no claude: the real agent CLIs are not tested";
  RealRouting r(*cli);
  // Both servers give the same answer, so a successful run does not show which one was called.
  // Only the request lists tell them apart.
  r.h.server.set_handler("POST", "/v1/messages", [](const FakeRequest&) { return anthropic_stream(); });
  r.own.set_handler("POST", "/v1/messages", [](const FakeRequest&) { return anthropic_stream(); });
  // Both the address and the key helper have a value beforehand, so the disconnect has to put the
  // old values back; merely deleting its own would fail the comparison with `before`.
  test::write_text(r.h.settings(), Json{{"env", {{"ANTHROPIC_BASE_URL", r.own.url()}}}, {"apiKeyHelper", "echo own-key"}}.dump(2));
  const Json before = read_claude_settings(r.h.settings());

  Notes notes;
  connect_claude_routing(r.connection(AgentKind::Claude, {{"model", "m"}}), *cli, notes);
  EXPECT_EQ(notes, Notes{});
  // Asking the CLI shows that it accepts the registration itself, beyond the entry merely being in
  // a file.
  const auto mcp = r.run({"mcp", "get", "torvel"}, 30);
  EXPECT_NE(mcp.stdout_text.find(r.h.server.url() + "/api/mcp"), std::string::npos) << mcp.stdout_text << mcp.stderr_text;

  const auto routed = r.run({"-p", "say hi"});
  EXPECT_TRUE(routed.status.success()) << routed.stdout_text << routed.stderr_text;
  const auto calls = RealRouting::to(r.h.server, "/v1/messages");
  // back() on an empty vector is undefined, so this must stop the test rather than just record a
  // failure.
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(RealRouting::carries_route_token(calls.back()));
  EXPECT_TRUE(RealRouting::to(r.own, "/v1/messages").empty());

  EXPECT_EQ(routing_disconnect(AgentKind::Claude, notes), std::vector<RoutingLocation>{RoutingLocation::Desktop});
  // Parsed settings are compared, so a change of indentation alone would pass.
  EXPECT_EQ(read_claude_settings(r.h.settings()), before);
  EXPECT_FALSE(r.run({"mcp", "get", "torvel"}, 30).status.success());
  // The exit status is ignored; the request lists decide. If routing made 2 calls, the router must
  // still show 2, and the user's server at least one.
  r.run({"-p", "say hi"});
  EXPECT_EQ(RealRouting::to(r.h.server, "/v1/messages").size(), calls.size());
  EXPECT_FALSE(RealRouting::to(r.own, "/v1/messages").empty());
}

TEST(RealCodexRouting, CallsTheRouterWithTheAppsTokenAndItsOwnProviderAfterDisconnect) {
  const auto cli = agent_cli("codex");
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no codex: the real agent CLIs are not tested";
  RealRouting r(*cli);
  // The tests need only the request, which is recorded even when refused. That spares them a full
  // response stream, and is why the exit status of the `exec` runs goes unchecked.
  const FakeAnswer refused = FakeAnswer::json(400, R"({"error":{"message":"test model","type":"invalid_request_error"}})");
  r.own.set_handler("POST", "/v1/responses", [&](const FakeRequest&) { return refused; });
  const std::string config = "# mine\nmodel = \"m1\"\nmodel_provider = \"own\"\n\n[model_providers.own]\nname = \"own\"\n"
                             "base_url = \"" + r.own.url() + "/v1\"\nwire_api = \"responses\"\n";
  test::write_text(r.h.codex_config(), config);

  Notes notes;
  connect_codex_routing(r.connection(AgentKind::Codex, {{"provider", "openai"}, {"model", "gpt-x"}}), *cli, notes);
  EXPECT_EQ(notes, Notes{});
  // Connecting may itself call this path. With 1 such request, the agent's run must bring the
  // total to at least 2.
  const std::size_t probes = RealRouting::to(r.h.server, "/v1/responses").size();
  // Set only after connecting, so that requests made while connecting do not get the 400.
  r.h.server.set_handler("POST", "/v1/responses", [&](const FakeRequest&) { return refused; });
  r.run({"exec", "--skip-git-repo-check", "say hi"}, 60);
  const auto calls = RealRouting::to(r.h.server, "/v1/responses");
  ASSERT_GT(calls.size(), probes);
  EXPECT_TRUE(RealRouting::carries_route_token(calls.back()));
  // The user's file says "m1", so "gpt-x" can only have come from the connection's llm_config.
  EXPECT_EQ(Json::parse(calls.back().body)["model"], "gpt-x");

  EXPECT_EQ(routing_disconnect(AgentKind::Codex, notes), std::vector<RoutingLocation>{RoutingLocation::Desktop});
  // The text is compared exactly, so the "# mine" comment and the blank line must survive too.
  EXPECT_EQ(test::read_text(r.h.codex_config()), config);
  r.run({"exec", "--skip-git-repo-check", "say hi"}, 60);
  EXPECT_EQ(RealRouting::to(r.h.server, "/v1/responses").size(), calls.size());
  EXPECT_FALSE(RealRouting::to(r.own, "/v1/responses").empty());
}

TEST(RealOpenCodeRouting, CallsTheRouterWithTheAppsTokenAndItsOwnProviderAfterDisconnect) {
  const auto cli = agent_cli("opencode");
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no opencode: the real agent CLIs are not tested";
  RealRouting r(*cli);
  r.h.server.set_handler("POST", "/v1/chat/completions", [](const FakeRequest&) { return chat_stream(); });
  r.own.set_handler("POST", "/v1/chat/completions", [](const FakeRequest&) { return chat_stream(); });
  const fs::path config = r.h.dir / "opencode/opencode.json";
  // small_model also points at the user's provider, so OpenCode's side requests have a local
  // target as well.
  test::write_text(config, R"({"provider":{"own":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":")" + r.own.url() +
                               R"(/v1","apiKey":"k"},"models":{"m1":{"tool_call":true}}}},"model":"own/m1","small_model":"own/m1","autoupdate":false,"share":"disabled"})");

  Notes notes;
  connect_opencode_routing(r.connection(AgentKind::OpenCode, {{"model", "m"}}), notes);
  const auto routed = r.run({"run", "say hi"}, 60);
  EXPECT_TRUE(routed.status.success()) << routed.stdout_text << routed.stderr_text;
  const auto calls = RealRouting::to(r.h.server, "/v1/chat/completions");
  ASSERT_FALSE(calls.empty()) << routed.stderr_text;
  EXPECT_TRUE(RealRouting::carries_route_token(calls.back()));
  // The request carries the name "router", not the "m" of llm_config.
  EXPECT_EQ(Json::parse(calls.back().body)["model"], "router");

  EXPECT_EQ(routing_disconnect(AgentKind::OpenCode, notes), std::vector<RoutingLocation>{RoutingLocation::Desktop});
  EXPECT_FALSE(fs::exists(r.h.plugin()));
  r.run({"run", "say hi"}, 60);
  EXPECT_EQ(RealRouting::to(r.h.server, "/v1/chat/completions").size(), calls.size());
  EXPECT_FALSE(RealRouting::to(r.own, "/v1/chat/completions").empty());
}

TEST(RealClaudeCodeRouting, TheUsersOwnTorvelMcpServerComesBackAfterDisconnect) {
  const auto cli = agent_cli("claude");
  if (!cli) GTEST_SKIP() << "TORVEL_AGENT_CLIS has no claude: the real agent CLIs are not tested";
  RealRouting r(*cli);
  // This entry has the same name that the connect registers, so the connect must set it aside and
  // the disconnect bring it back.
  const std::string mine = R"({"type":"stdio","command":"my-torvel-mcp","args":["--x"],"env":{"N":"1"}})";
  const auto added = r.run({"mcp", "add-json", "--scope", "user", "torvel", mine}, 30);
  ASSERT_TRUE(added.status.success()) << added.stderr_text;
  // Each call reads the file again, which gives the entry before, during and after routing.
  const auto users_entry = [&] { return read_claude_user_mcp_server(claude_user_config_path()); };
  const SavedValue before = users_entry();
  // If the entry were absent here, the final comparison could pass with nothing restored.
  ASSERT_TRUE(before.present);

  Notes notes;
  connect_claude_routing(r.connection(AgentKind::Claude, {{"model", "m"}}), *cli, notes);
  EXPECT_EQ(notes, Notes{});
  EXPECT_EQ(users_entry().value["url"], r.h.server.url() + "/api/mcp");

  routing_disconnect(AgentKind::Claude, notes);
  EXPECT_EQ(notes, Notes{});
  EXPECT_EQ(users_entry(), before);
  const auto got = r.run({"mcp", "get", "torvel"}, 30);
  EXPECT_NE(got.stdout_text.find("my-torvel-mcp"), std::string::npos) << got.stdout_text << got.stderr_text;
}
