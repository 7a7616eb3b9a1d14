// The command-line uninstall against routing: a connect or hook set-up made while it runs is
// refused and writes nothing, and an agent whose routing could not be undone keeps its routing
// state file while the rest of the data folder goes.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/error.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/agent_file_lock.hpp"
#include "coding_agents/integration/connect.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/routing/connect_flow.hpp"
#include "coding_agents/routing/state_file.hpp"
#include "integration/routing/routing_fixture.hpp"
#include "support/error_text.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using test::read_text;
using test::routing_in_files;

namespace {

// Every file below `dir`, folders left out.
std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(UninstallRouting, ConnectsWhileItRunsAreRefusedAndWriteNothing) {
  test::UninstallHome h;
  base::RunResult uninstalled;
  std::thread uninstall([&] { uninstalled = h.uninstall(); });
  ASSERT_TRUE(h.docker_reached());
  const std::size_t requests = h.server.request_count();

  EXPECT_EQ(error_text([] { routing_connect(AgentKind::Codex, std::nullopt); }),
            "an uninstall of the Torvel app has begun on this computer, so Codex wasn't connected");
  const AgentConnectOutcome setup = connect_agent_integration(AgentKind::Claude, IntegrationState{});
  EXPECT_FALSE(setup.ok);
  EXPECT_EQ(setup.error, "an uninstall of the Torvel app has begun on this computer, so Claude Code wasn't connected");
  EXPECT_EQ(h.server.request_count(), requests) << "refused before asking the server";
  EXPECT_FALSE(fs::exists(h.codex_config()));
  EXPECT_FALSE(fs::exists(h.settings()));
  EXPECT_FALSE(fs::exists(session_report_script_path(agent_config_dir(AgentKind::Claude))));
  EXPECT_FALSE(fs::exists(routing_state_path(AgentKind::Codex, RoutingLocation::Desktop)));

  h.release_docker();
  uninstall.join();
  EXPECT_EQ(uninstalled.stderr_text.find("Disconnect"), std::string::npos) << uninstalled.stderr_text;
  EXPECT_FALSE(fs::exists(h.data)) << "the marker and the lock folder went with the data folder";
}

// Each routed agent, with an undo that fails on a directory where a file must be: the step line
// names the kept routing state file, which is the only file left of the data folder, and the
// next uninstall, once the fault is gone, undoes the routing from it.
TEST(UninstallRouting, AFailedUndoKeepsTheRoutingStateAndNamesIt) {
  struct Case {
    AgentKind kind;
    std::function<fs::path(const test::RoutingHome&)> blocked;  // made a directory after connecting
    std::string error;  // the undo's error, before the kept file's note
  };
  using Home = const test::RoutingHome&;
  const Case cases[] = {
      {AgentKind::Claude, [](Home h) { return h.settings(); }, "failed to read {}: Is a directory"},
      {AgentKind::Codex, [](Home h) { return h.codex_config(); }, "failed to read {}: Is a directory"},
      // The lock of OpenCode's plugin folder, which its undo takes.
      {AgentKind::OpenCode, [](Home h) { return agent_file_lock_path(h.plugin().parent_path()); },
       "failed to open {}: Is a directory"},
  };
  for (const Case& c : cases) {
    const std::string name(agent_display_name(c.kind));
    SCOPED_TRACE(name);
    test::UninstallHome h;
    h.release_docker();
    test::write_servers_file(h.state,
                             {{"url", h.server.url()}, {"username", "ann"}, {"token", test::token_for(h.user)}});
    ASSERT_NO_THROW(routing_connect(c.kind, std::nullopt));
    test::write_text(h.state / "queue" / "1.json", "{}");
    const fs::path state = routing_state_path(c.kind, RoutingLocation::Desktop);
    const std::string saved = read_text(state);

    const fs::path blocked = c.blocked(h);
    const std::string routed = read_text(blocked);
    fs::remove(blocked);
    fs::create_directories(blocked);
    base::RunResult r = h.uninstall();
    std::string error = c.error;
    error.replace(error.find("{}"), 2, blocked.string());
    const std::string line = "failed  Disconnecting " + name + ": " + error +
                             " (os error 21); its routing state is kept in " + state.string() + "\n";
    EXPECT_NE(r.stderr_text.find(line), std::string::npos) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("done    Deleted the app’s settings and data\n"), std::string::npos) << r.stderr_text;
    EXPECT_EQ(files_below(h.data), std::vector<fs::path>{state});
    EXPECT_EQ(read_text(state), saved);

    fs::remove(blocked);
    if (c.kind != AgentKind::OpenCode) test::write_text(blocked, routed);
    r = h.uninstall();
    EXPECT_NE(r.stderr_text.find("done    Disconnected " + name + "\n"), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("failed  Disconnecting"), std::string::npos) << r.stderr_text;
    EXPECT_FALSE(routing_in_files(h, c.kind));
    EXPECT_FALSE(fs::exists(h.data));
  }
}
