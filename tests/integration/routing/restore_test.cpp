// Undoing OpenCode's routing and giving back the MCP credential through the saved server.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "coding_agents/routing/opencode_routing.hpp"
#include "integration/routing/routing_fixture.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using torvel::testing::FakeAnswer;
using torvel::testing::FakeTorvelServer;
using torvel::test::write_text;

namespace {

// Calls undo_opencode_routing on a hand-built state, without a connect before it, and checks the
// plugin file, the notes and the requests sent. Undo supplies the state, a fake server and a
// servers.json that links the two by URL; a test then writes the plugin the state points to, and
// may replace servers.json, before the call.
struct Undo {
  test::TempDir dir;
  // Has to come after dir, which its initialiser reads, and be set before the undo runs, which
  // finds servers.json through this variable.
  test::ScopedEnv state_dir{"TORVEL_DESKTOP_STATE_DIR", (dir / "state").string()};
  FakeTorvelServer server;
  OpenCodeRoutingState state;
  Undo() {
    state.cluster = "work";
    state.cluster_url = server.url();
    state.agent_id = "a1";
    state.agent_name = "opencode";
    state.plugin_path = dir / "plugins/torvel-llm-router.js";
    state.mcp_installed = true;
    // Saved with a trailing "/": still the same server.
    write_text(dir / "state/servers.json",
          base::Json{{"active", "work"}, {"clusters", {{"work", {{"url", server.url() + "/"}, {"token", "t"}}}}}}.dump());
  }
};

}  // namespace

TEST(OpenCodeUndo, RemovesOurPluginAndGivesBackTheCredential) {
  Undo u;
  write_text(u.state.plugin_path, router_plugin_text("/app/torvel", u.server.url(), std::nullopt));
  u.server.push("DELETE", "/api/agents/a1/mcp-token", FakeAnswer::text(204, ""));
  Notes notes;
  undo_opencode_routing(u.state, notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(fs::exists(u.state.plugin_path));
  ASSERT_EQ(u.server.request_count(), 1u);
  // The token comes from the saved entry, so the URL with its trailing slash was matched to the
  // state's URL without one.
  EXPECT_EQ(u.server.requests()[0].authorization, "Bearer t");

  // Again: the plugin is gone, which counts as removed.
  u.server.push("DELETE", "/api/agents/a1/mcp-token", FakeAnswer::text(204, ""));
  undo_opencode_routing(u.state, notes);
  EXPECT_TRUE(notes.empty());
}

TEST(OpenCodeUndo, LeavesOtherPluginsAndNotesWhatItCouldNotDo) {
  Undo u;
  const std::string v2 = std::string(kRouterPluginMarker) + " 2\nexport const TorvelLlmRouter = 1\n";
  write_text(u.state.plugin_path, v2);
  write_text(u.dir / "state/servers.json", "{}");
  Notes notes;
  undo_opencode_routing(u.state, notes);
  // Two independent failures give two notes, the credential's first: being unable to revoke
  // doesn't stop the plugin check, and neither is thrown.
  EXPECT_EQ(notes, (Notes{"The MCP gateway credential on " + u.server.url() +
                              " wasn't revoked: the app isn't signed in there.",
                          "refusing to replace or remove OpenCode router plugin version 2 at " +
                              u.state.plugin_path.string() + "; it was left as it is."}));
  std::ifstream in(u.state.plugin_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), v2);
  EXPECT_EQ(u.server.request_count(), 0u);
}
