// The routing connect route against the command-line uninstall in a process of its own, 40 times
// with random offsets: the connect starts 0-30 ms after the uninstall, and the uninstall's Docker
// step (after its agent step, before it deletes the data folder) is let go 0-30 ms after that.
// No agent is left routed without its routing state file, and every answer tells the truth.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/json.hpp"
#include "coding_agents/routing/state_file.hpp"
#include "integration/loopback/loopback_fixture.hpp"
#include "integration/routing/routing_fixture.hpp"

namespace torvel::server {
namespace {

namespace fs = std::filesystem;
namespace ca = coding_agents;

TEST_F(LoopbackTest, RoutingConnectAgainstCommandLineUninstall) {
  test::UninstallHome h;
  auto agents = std::make_shared<CodingAgentsState>();
  restart([&](ServerState& s) { s.coding_agents = agents; });
  std::mt19937 rng(std::random_device{}());
  const auto offset = [&] { return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(rng)); };
  const ca::AgentKind kinds[] = {ca::AgentKind::Codex, ca::AgentKind::Claude, ca::AgentKind::OpenCode};
  int refused = 0, undone = 0;

  for (int trial = 0; trial < 40; ++trial) {
    const ca::AgentKind kind = kinds[trial % 3];
    const std::string id(ca::agent_id(kind)), name(ca::agent_display_name(kind));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", " + id);
    for (const fs::path& p : {h.settings(), h.codex_config(), h.plugin(), h.registration(), h.user_config(), h.data})
      fs::remove_all(p);
    h.hold_docker();
    agents->remembered_signin = ServerSignin{h.server.url(), test::token_for(h.user)};

    base::RunResult uninstalled;
    std::thread uninstall([&] { uninstalled = h.uninstall(); });
    std::this_thread::sleep_for(offset());
    test::RawAnswer answer;
    std::thread connect([&] {
      answer = request("POST", "/__torvel/coding-agents/routing/connect",
                       "Origin: " + app() + "\r\nContent-Type: application/json", R"({"agent":")" + id + R"("})");
    });
    std::this_thread::sleep_for(offset());
    h.release_docker();
    uninstall.join();
    connect.join();

    const bool state = fs::exists(ca::routing_state_path(kind, ca::RoutingLocation::Desktop));
    const bool disconnected = uninstalled.stderr_text.find("done    Disconnected " + name + "\n") != std::string::npos;
    EXPECT_EQ(uninstalled.stderr_text.find("failed  Disconnecting"), std::string::npos) << uninstalled.stderr_text;
    EXPECT_EQ(test::routing_in_files(h, kind), state) << "routed without its routing state, or the reverse";
    if (answer.status == 200) {
      EXPECT_EQ(base::Json::parse(answer.body)["harness"]["connected_by"], "desktop");
      // Connected before the uninstall, which undid it; or after it, into a new state folder.
      EXPECT_NE(disconnected, state) << uninstalled.stderr_text;
      undone += disconnected;
    } else {
      ASSERT_EQ(answer.status, 422u) << answer.body;
      EXPECT_EQ(base::Json::parse(answer.body)["message"],
                "an uninstall of the Torvel app has begun on this computer, so " + name + " wasn't connected");
      EXPECT_FALSE(state);
      EXPECT_FALSE(disconnected);
      EXPECT_FALSE(fs::exists(h.data)) << "a refused connect writes nothing";
      ++refused;
    }
    if (HasFailure()) return;
  }
  std::printf("refused %d, connected then undone %d, connected after %d of 40\n", refused, undone,
              40 - refused - undone);
}

}  // namespace
}  // namespace torvel::server
