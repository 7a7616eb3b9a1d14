// The connect and disconnect flow around the agents' own steps: what is refused before anything
// changes, taking an agent over from the command-line tool, the order of undoing both locations,
// the status rows, and OpenCode's plugin folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "coding_agents/integration/detection.hpp"
#include "coding_agents/routing/claude_routing.hpp"
#include "coding_agents/routing/connect_flow.hpp"
#include "coding_agents/routing/opencode_routing.hpp"
#include "coding_agents/routing/restore.hpp"
#include "integration/routing/routing_fixture.hpp"
#include "server/pages/uninstall_pages.hpp"
#include "support/error_text.hpp"
#include "uninstall/uninstall_steps.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using base::Json;
using test::error_text;
using test::read_text;
using test::write_text;
using torvel::testing::FakeAnswer;

namespace {

// Drives routing_connect, routing_disconnect, routing_status and the uninstall's undo against a
// temporary home and a fake server, then checks the notes, the files on disk and the requests
// sent. A test has to build its RoutingHome before it calls these functions, because they are
// given no folders and find them through the environment variables the home sets. An agent can
// have one state file per location, Cli and Desktop, and the results turn on which of them exist
// and whether their recorded values still match the agent's own files.
fs::path state_path(AgentKind kind, RoutingLocation location) { return routing_state_path(kind, location); }

// A Claude Code routing by the command-line tool: its state and the settings it wrote.
void routed_by_cli(const test::RoutingHome& h, const std::string& server_url) {
  ClaudeRoutingState s;
  s.cluster = "cli-server";
  s.cluster_url = server_url;
  s.agent_id = "cli-agent";
  s.agent_name = "claude-code";
  s.settings_path = h.settings();
  s.helper_command = "torvel agents token";
  s.original_env_present = true;
  s.original_helper = {false, nullptr};
  s.original_base_url = {false, nullptr};
  // Recorded as installed so that undoing this state has a credential to revoke; with false there
  // would be no revocation note.
  s.mcp_installed = true;
  write_json_refusing_symlink(state_path(AgentKind::Claude, RoutingLocation::Cli), write_claude_routing_state(s));
  // The helper command and URL are the same as in the state, so an undo takes both settings for
  // the tool's own and may remove them.
  write_text(h.settings(), Json{{"apiKeyHelper", "torvel agents token"}, {"env", {{"ANTHROPIC_BASE_URL", server_url}}}}.dump());
}

}  // namespace

TEST(RoutingConnect, RefusalsBeforeAnythingChanges) {
  test::RoutingHome h;
  EXPECT_EQ(error_text([] { routing_connect(AgentKind::Cursor, std::nullopt); }),
            "Cursor CLI's LLM calls can't be routed through Torvel");
  fs::remove(h.dir / "bin/opencode");
  if (!find_agent_executable("opencode")) {
    // With no saved server either, the error still names the missing program, so that check comes
    // before the one for a sign-in.
    fs::remove(h.state_dir() / "servers.json");
    EXPECT_EQ(error_text([] { routing_connect(AgentKind::OpenCode, std::nullopt); }),
              "OpenCode was not found on this computer");
  }
  EXPECT_EQ(h.server.request_count(), 0u);

  // A registration owned by someone else: the LLM config is never read.
  test::RoutingHome other;
  // The app's user is the sub claim of the token in servers.json, which is kRoutingUser here, so
  // this owner_id doesn't match.
  other.server.set_handler("POST", "/api/agents/coding-integrations", [](const torvel::testing::FakeRequest&) {
    return FakeAnswer::json(200, R"({"id":"a1","owner_id":"someone-else"})");
  });
  EXPECT_EQ(error_text([] { routing_connect(AgentKind::Claude, std::nullopt); }),
            "agent 'claude-code' is not owned by the signed-in Torvel user");
  EXPECT_EQ(other.calls(), std::vector<std::string>{"POST /api/agents/coding-integrations"});
  EXPECT_FALSE(fs::exists(other.settings()));
}

TEST(RoutingConnect, ARegistrationWithoutNameUsesTheDefaultName) {
  test::RoutingHome h;
  h.server.set_handler("POST", "/api/agents/coding-integrations", [&](const torvel::testing::FakeRequest& r) {
    EXPECT_EQ(r.body, R"({"integration_id":"claude"})");
    return FakeAnswer::json(200, Json{{"id", "a1"}, {"owner_id", h.user}}.dump());
  });
  const auto answer = routing_connect(AgentKind::Claude, std::nullopt);
  EXPECT_EQ(answer.harness.agent_name, "claude-code");
  const auto state = read_claude_routing_state(state_path(AgentKind::Claude, RoutingLocation::Desktop));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->integration_id, "claude");
  EXPECT_EQ(state->principal_id, h.user);
  EXPECT_EQ(state->cluster, "work");
  EXPECT_EQ(state->cluster_url, h.server.url());
}

TEST(RoutingConnect, TakesAnAgentOverFromTheCommandLineTool) {
  test::RoutingHome h;
  // servers.json knows only the fake server, so the app holds no token for this one and can't
  // revoke there.
  routed_by_cli(h, "https://cli.example");
  const auto answer = routing_connect(AgentKind::Claude, std::nullopt);
  // Notes come in the order of the work: undoing the tool's routing, the takeover, then the
  // restart. None speaks of a changed setting, because the settings still held what the tool's
  // state recorded.
  EXPECT_EQ(answer.notes,
            (Notes{"The MCP gateway credential on https://cli.example wasn't revoked: the app isn't signed in there.",
                   "\nTook over Claude Code from the Torvel CLI; `torvel status claude` now reports it disconnected.",
                   "Restart Claude Code so it picks up the change."}));
  // A Cli state left behind would win over the app's in routing_status and show the agent as
  // connected by the tool.
  EXPECT_FALSE(fs::exists(state_path(AgentKind::Claude, RoutingLocation::Cli)));
  EXPECT_EQ(answer.harness.connected_by, RoutingLocation::Desktop);
}

TEST(RoutingDisconnect, UndoesTheCommandLineToolFirstThenTheApp) {
  test::RoutingHome h;
  routing_connect(AgentKind::Claude, std::nullopt);
  // The command-line tool's state for the same settings, recorded with MCP on a server we are not signed in to.
  ClaudeRoutingState cli = *read_claude_routing_state(state_path(AgentKind::Claude, RoutingLocation::Desktop));
  // The settings hold the fake server's URL and the app's helper command. Changing both in this
  // copy makes the tool's state disagree with the file, so its undo has to leave both settings
  // alone.
  cli.cluster_url = "https://cli.example";
  cli.mcp_installed = false;
  cli.helper_command = "other";
  write_json_refusing_symlink(state_path(AgentKind::Claude, RoutingLocation::Cli), write_claude_routing_state(cli));

  const RoutingStatusRow row = routing_status(AgentKind::Claude);
  EXPECT_EQ(row.connected_by, RoutingLocation::Cli);
  EXPECT_EQ(row.server_url, "https://cli.example");

  Notes notes;
  EXPECT_EQ(routing_disconnect(AgentKind::Claude, notes),
            (std::vector<RoutingLocation>{RoutingLocation::Cli, RoutingLocation::Desktop}));
  // The cli undo finds neither value its own; the app's undo puts both back.
  EXPECT_EQ(notes, (Notes{"Claude Code's setting 'apiKeyHelper' changed since it was connected, so it was left as it is.",
                          "Claude Code's setting 'env.ANTHROPIC_BASE_URL' changed since it was connected, so it was left as it is."}));
  // There was no settings file before the connect; undoing it leaves an empty object, with the env
  // object that the connect added gone too.
  EXPECT_EQ(read_text(h.settings()), "{}\n");
  // Both state files are gone by now, so a second disconnect finds nothing and does not fail.
  EXPECT_EQ(routing_disconnect(AgentKind::Claude, notes), std::vector<RoutingLocation>{});
}

// The uninstall undoes the app's own routing of each agent and leaves the command-line tool's.
TEST(RoutingDisconnect, TheUninstallPutsBackTheAppsRoutingOnly) {
  test::RoutingHome h;
  routing_connect(AgentKind::Claude, std::nullopt);
  routing_connect(AgentKind::OpenCode, std::nullopt);
  routed_by_cli(h, "https://cli.example");  // over the app's settings: the tool's own routing now
  const std::string cli_state = read_text(state_path(AgentKind::Claude, RoutingLocation::Cli));

  const auto results = uninstall::undo_agent_integrations(server::desktop_routing_restore());
  for (const auto& r : results) {
    EXPECT_EQ(r.error, std::nullopt) << r.name;
    // Claude Code counts as changed although its settings stay as they are, since the app's state
    // for it is removed.
    EXPECT_EQ(r.changed, r.name == "Claude Code" || r.name == "OpenCode") << r.name;
  }
  EXPECT_FALSE(fs::exists(state_path(AgentKind::Claude, RoutingLocation::Desktop)));
  EXPECT_FALSE(fs::exists(state_path(AgentKind::OpenCode, RoutingLocation::Desktop)));
  EXPECT_FALSE(fs::exists(h.plugin()));
  EXPECT_EQ(read_text(state_path(AgentKind::Claude, RoutingLocation::Cli)), cli_state);
  // The tool's values are not the app's, so they stay for the tool to undo.
  EXPECT_EQ(Json::parse(read_text(h.settings())),
            (Json{{"apiKeyHelper", "torvel agents token"}, {"env", {{"ANTHROPIC_BASE_URL", "https://cli.example"}}}}));

  // A second run finds no state of the app, so it reports no change even with the tool's values
  // still in the settings.
  for (const auto& r : uninstall::undo_agent_integrations(server::desktop_routing_restore()))
    EXPECT_FALSE(r.changed) << r.name;
}

TEST(RoutingStatus, RowsFromEitherLocation) {
  test::RoutingHome h;
  RoutingStatusRow row = routing_status(AgentKind::OpenCode);
  EXPECT_FALSE(row.connected_by);
  EXPECT_FALSE(row.agent_id || row.agent_name || row.server_url || row.mcp || row.changed);
  EXPECT_TRUE(row.detected);  // the stand-in on PATH

  routing_connect(AgentKind::OpenCode, std::nullopt);
  row = routing_status(AgentKind::OpenCode);
  EXPECT_EQ(row.connected_by, RoutingLocation::Desktop);
  EXPECT_EQ(row.agent_id, "a1");
  EXPECT_TRUE(row.mcp);
  EXPECT_FALSE(row.changed);

  // A command-line tool state of another version is passed over.
  write_text(state_path(AgentKind::OpenCode, RoutingLocation::Cli),
             R"({"version":2,"cluster":"c","cluster_url":"u","agent_id":"x","agent_name":"y","plugin_path":"p","plugin_version":1})");
  // A usable Cli state would come first here, so Desktop shows that this one was skipped rather
  // than taken as an error.
  EXPECT_EQ(routing_status(AgentKind::OpenCode).connected_by, RoutingLocation::Desktop);

  // A newer app rewrote the plugin: changed.
  std::string plugin = read_text(h.plugin());
  // The digit is the tenth character of the match, at offset 9, so only the version number
  // changes, from 1 to 2.
  plugin.replace(plugin.find("version: 1") + 9, 1, "2");
  write_text(h.plugin(), plugin);
  EXPECT_TRUE(routing_status(AgentKind::OpenCode).changed);
  fs::remove(h.plugin());
  EXPECT_TRUE(routing_status(AgentKind::OpenCode).changed);
}

TEST(OpenCodeRouting, ThePluginsFolderComesBackAsItWas) {
  test::RoutingHome h;
  write_text(h.dir / "opencode/plugins/mine.js", "export const Mine = async () => ({})\n");
  const auto answer = routing_connect(AgentKind::OpenCode, std::nullopt);
  EXPECT_EQ(answer.notes, Notes{"Restart OpenCode so it picks up the change."});
  const std::string plugin = read_text(h.plugin());
  EXPECT_NE(plugin.find("const MCP_TOKEN = \"mcp-tok\""), std::string::npos);
  EXPECT_NE(plugin.find("const BASE_URL = \"" + h.server.url() + "/v1\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(h.plugin().c_str(), &st), 0);
  // The plugin text holds the MCP token, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Connecting again must accept the plugin it wrote before and not strand the first credential:
  // of the two DELETE calls counted at the end, one is for the replaced credential and one for the
  // disconnect.
  routing_connect(AgentKind::OpenCode, std::nullopt);
  Notes notes;
  EXPECT_EQ(routing_disconnect(AgentKind::OpenCode, notes), std::vector<RoutingLocation>{RoutingLocation::Desktop});
  EXPECT_EQ(notes, Notes{});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(h.dir / "opencode/plugins")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"mine.js"});
  EXPECT_EQ(h.count("DELETE " + h.mcp_route()), 2u);
}

TEST(OpenCodeRouting, FailuresLeaveThePluginAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> plugin_before;
    bool break_state;
    std::string error;
  };
  // A plugin of our version with an old path and URL: connect may replace it, and its bytes differ
  // from the new text, so a missing roll-back would show.
  const std::string ours_v1 = router_plugin_text("/old/torvel", "https://old", std::nullopt);
  const std::vector<Case> cases = {
      {"a user's own file", "export default {}\n", false, ": Torvel didn't write it"},
      {"state not writable, no plugin before", std::nullopt, true, "failed to create "},
      {"state not writable, our old plugin before", ours_v1, true, "failed to create "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RoutingHome h;
    if (c.plugin_before) write_text(h.plugin(), *c.plugin_before);
    // A plain file where the state folder belongs makes creating the folder fail, even for root,
    // whom permission bits wouldn't stop.
    if (c.break_state) write_text(h.state_dir() / "routing", "x");
    const std::string error = error_text([] { routing_connect(AgentKind::OpenCode, std::nullopt); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The text (missing) is what read_text gives for an absent file, so the case that began
    // without a plugin must end without one.
    EXPECT_EQ(read_text(h.plugin()), c.plugin_before.value_or("(missing)"));
    // The credential went back whenever it was handed out.
    EXPECT_EQ(h.count("DELETE " + h.mcp_route()), h.count("POST " + h.mcp_route()));
  }
}
