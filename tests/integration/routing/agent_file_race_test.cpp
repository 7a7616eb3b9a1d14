// Two edits of one agent's files that meet: a set-up run against a routing connect, a routing
// disconnect against an uninstall, and across processes a set-up run against the command-line
// uninstall and two command-line uninstalls. The stand-in `claude mcp` and
// Codex's configuration check hold until the test lets them go, so the other edit lands while
// they run; each pair is tried 40 times with a random offset of 0-50 ms between the two starts.
// Afterwards nothing either side wrote is lost and every answer matches the files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "base/process.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/codex_trust.hpp"
#include "coding_agents/integration/connect.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/integration/hook_status.hpp"
#include "coding_agents/routing/connect_flow.hpp"
#include "coding_agents/routing/status.hpp"
#include "integration/routing/routing_fixture.hpp"
#include "server/pages/uninstall_pages.hpp"
#include "uninstall/uninstall_steps.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using test::read_text;
using test::routing_in_files;

namespace {

constexpr int kTrials = 40;

// A signed-in home whose `claude mcp` and `codex` checks wait for release(); `codex_refusal`
// makes the check fail once released.
struct RaceHome : test::RoutingHome {
  explicit RaceHome(const std::optional<std::string>& codex_refusal = std::nullopt) {
    const std::string wait = "while [ ! -e '" + gate().string() + "' ]; do sleep 0.005; done\n";
    install_agent("claude", "#!/bin/sh\n" + wait +
                                "case \"$2\" in\n"
                                "  add-json) printf '%s' \"$6\" > '" + registration().string() + "' ;;\n"
                                "  remove)\n"
                                "    if [ ! -f '" + registration().string() + "' ]; then\n"
                                "      echo 'No MCP server named torvel found' >&2; exit 1\n"
                                "    fi\n"
                                "    rm '" + registration().string() + "' ;;\n"
                                "esac\n");
    install_agent("codex", "#!/bin/sh\n" + wait +
                               (codex_refusal ? "echo '" + *codex_refusal + "' >&2\nexit 1\n" : "exit 0\n"));
  }
  fs::path gate() const { return dir / "release"; }
  void release() const { test::write_text(gate(), ""); }
  void hold() const { fs::remove(gate()); }
};

// A RaceHome whose state folder is the one the command-line uninstall uses, signed in, with the
// stand-ins released.
struct CommandLineHome : RaceHome {
  fs::path state = home.home() / ".config" / "com.torvel.oss" / "coding-agents";
  test::ScopedEnv state_env{"TORVEL_DESKTOP_STATE_DIR", state.string()};
  CommandLineHome() {
    test::write_servers_file(state, {{"url", server.url()}, {"username", "ann"}, {"token", test::token_for(user)}});
    release();
  }
};

std::chrono::milliseconds random_offset() {
  static std::mt19937 rng(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 50)(rng));
}

bool hooks_active(AgentKind kind) {
  for (const auto& row : detect_coding_agents())
    if (row.name == agent_display_name(kind)) return row.active;
  return false;
}

bool hook_entries_present(AgentKind kind) {
  return read_text(agent_hook_file(kind)).find(kReportScriptName) != std::string::npos;
}

bool recorded(AgentKind kind) { return load_integration_state().agents.contains(std::string(agent_id(kind))); }

struct ConnectRun {
  std::optional<RoutingConnectAnswer> answer;
  std::string error;
};

ConnectRun run_routing_connect(AgentKind kind) {
  ConnectRun run;
  try {
    run.answer = routing_connect(kind, std::nullopt);
  } catch (const std::exception& e) {
    run.error = base::format_exception(e);
  }
  return run;
}

struct PairCase {
  AgentKind kind;
  std::optional<std::string> codex_refusal;
};

}  // namespace

// The set-up run installs the agent's hooks while a routing connect of the same agent is between
// reading and writing (in `claude mcp`, or in Codex's check of the file it wrote).
TEST(AgentFileRace, SetUpRunAgainstRoutingConnect) {
  const PairCase cases[] = {{AgentKind::Claude, {}}, {AgentKind::Codex, {}}, {AgentKind::OpenCode, {}},
                            {AgentKind::Codex, "unknown field `torvel`"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(agent_id(c.kind)) + (c.codex_refusal ? " refused by Codex" : ""));
    for (int trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      RaceHome h(c.codex_refusal);
      ConnectRun routed;
      std::thread routing([&] { routed = run_routing_connect(c.kind); });
      std::this_thread::sleep_for(random_offset());
      const AgentConnectOutcome setup = connect_agent_integration(c.kind, IntegrationState{});
      h.release();
      routing.join();

      EXPECT_TRUE(setup.ok) << setup.error;
      EXPECT_TRUE(hooks_active(c.kind));
      EXPECT_TRUE(recorded(c.kind));
      const RoutingStatusRow row = routing_status(c.kind);
      if (c.codex_refusal) {
        EXPECT_EQ(routed.error.rfind("Codex rejected the generated configuration: " + *c.codex_refusal, 0), 0u)
            << routed.error;
        EXPECT_FALSE(row.connected_by);
        EXPECT_FALSE(routing_in_files(h, c.kind)) << read_text(h.codex_config());
      } else {
        ASSERT_TRUE(routed.answer) << routed.error;
        EXPECT_EQ(routed.answer->harness.connected_by, RoutingLocation::Desktop);
        EXPECT_FALSE(row.changed);
        EXPECT_EQ(row.connected_by, RoutingLocation::Desktop);
        EXPECT_TRUE(routing_in_files(h, c.kind));
        if (c.kind == AgentKind::Claude) {
          EXPECT_EQ(routed.answer->harness.mcp, fs::exists(h.registration()));
        }
      }
      if (HasFailure()) return;
    }
  }
}

// The uninstall takes the hooks out (and undoes routing) while a routing disconnect of the same
// agent runs; the disconnect's `claude mcp remove` holds until the hooks are out.
TEST(AgentFileRace, RoutingDisconnectAgainstUninstall) {
  for (AgentKind kind : {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode}) {
    SCOPED_TRACE(std::string(agent_id(kind)));
    for (int trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      RaceHome h;
      h.release();
      ASSERT_TRUE(connect_agent_integration(kind, IntegrationState{}).ok);
      ASSERT_NO_THROW(routing_connect(kind, std::nullopt));
      h.hold();

      std::atomic<bool> uninstalled = false;
      std::thread gatekeeper([&] {
        while (!uninstalled && hook_entries_present(kind)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        h.release();
      });
      Notes notes;
      std::vector<RoutingLocation> undone;
      std::string disconnect_error;
      std::thread disconnect([&] {
        try {
          undone = routing_disconnect(kind, notes);
        } catch (const std::exception& e) {
          disconnect_error = base::format_exception(e);
        }
      });
      std::this_thread::sleep_for(random_offset());
      bool restored_by_uninstall = false;
      const auto restore = server::desktop_routing_restore();
      const auto results = uninstall::undo_agent_integrations([&](AgentKind k) {
        const bool restored = restore(k);
        if (k == kind) restored_by_uninstall = restored;
        return restored;
      });
      uninstalled = true;
      disconnect.join();
      gatekeeper.join();

      EXPECT_EQ(disconnect_error, "");
      for (const auto& r : results) {
        EXPECT_EQ(r.error, std::nullopt) << r.name;
        EXPECT_EQ(r.changed, r.name == agent_display_name(kind)) << r.name;
      }
      // One of them undid the routing, and says so; neither saw a change it did not make.
      EXPECT_NE(undone.empty(), !restored_by_uninstall);
      EXPECT_EQ(notes, Notes{}) << notes.front();
      EXPECT_FALSE(routing_status(kind).connected_by);
      EXPECT_FALSE(routing_in_files(h, kind));
      EXPECT_FALSE(hook_entries_present(kind));
      EXPECT_FALSE(recorded(kind));
      if (HasFailure()) return;
    }
  }
}

// Two processes: the set-up run's connect of all three agents (as an import run makes it) and
// the command-line uninstall, against routing made before. The uninstall deletes the app's state
// folder at its end, so a connect after it fails for want of a sign-in: then it leaves nothing.
TEST(AgentFileRace, SetUpRunAgainstCommandLineUninstall) {
  const std::string probe = TORVEL_BINARY_DIR "/tests/connect_probe";
  const AgentKind kinds[] = {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode};
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    CommandLineHome h;
    for (AgentKind kind : kinds) ASSERT_NO_THROW(routing_connect(kind, std::nullopt));

    base::RunResult connected;
    std::thread setup([&] { connected = base::run_process(base::Command{probe, {"claude", "codex", "opencode"}}); });
    std::this_thread::sleep_for(random_offset());
    const base::RunResult uninstalled = base::run_process(base::Command{TORVEL_EXE, {"uninstall"}});
    setup.join();

    EXPECT_EQ(uninstalled.stderr_text.find("failed  Disconnecting"), std::string::npos) << uninstalled.stderr_text;
    std::vector<std::string> lines;
    std::istringstream out(connected.stdout_text);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << connected.stdout_text << connected.stderr_text;
    for (std::size_t i = 0; i < 3; ++i) {
      const AgentKind kind = kinds[i];
      SCOPED_TRACE(std::string(agent_id(kind)) + ": " + lines[i]);
      // The uninstall always undoes the routing; the hooks are either all in or all out (the
      // uninstall deleted config.json, so the hook rows cannot tell).
      EXPECT_FALSE(routing_in_files(h, kind));
      const bool script = fs::exists(session_report_script_path(agent_config_dir(kind)));
      EXPECT_EQ(hook_entries_present(kind), script);
      if (kind == AgentKind::Codex) {
        const fs::path hooks = agent_hook_file(kind);
        EXPECT_EQ(read_text(h.codex_config()).find("trusted_hash") != std::string::npos, script);
        if (script) {
          EXPECT_TRUE(codex_hooks_trusted(hooks, read_agent_json(hooks, AgentJsonForm::kHooksJson)));
        }
      }
      if (lines[i].rfind("failed ", 0) == 0) {
        EXPECT_FALSE(script);
      }
    }
    if (HasFailure()) return;
  }
}

// Two command-line uninstalls at once, against hooks and routing of all three agents: each file
// ends without them, neither fails, and each routing is undone once (one credential given back).
TEST(AgentFileRace, TwoCommandLineUninstalls) {
  const AgentKind kinds[] = {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode};
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    CommandLineHome h;
    std::size_t credentials = 0;
    for (AgentKind kind : kinds) {
      ASSERT_TRUE(connect_agent_integration(kind, IntegrationState{}).ok);
      ASSERT_NO_THROW(routing_connect(kind, std::nullopt));
      ASSERT_TRUE(routing_status(kind).mcp);
      ++credentials;
    }
    const std::size_t given_back = h.count("DELETE " + h.mcp_route());

    base::RunResult first;
    std::thread other([&] { first = base::run_process(base::Command{TORVEL_EXE, {"uninstall"}}); });
    std::this_thread::sleep_for(random_offset());
    base::RunResult second = base::run_process(base::Command{TORVEL_EXE, {"uninstall"}});
    other.join();

    for (const base::RunResult* run : {&first, &second})
      EXPECT_EQ(run->stderr_text.find("failed  Disconnecting"), std::string::npos) << run->stderr_text;
    EXPECT_EQ(h.count("DELETE " + h.mcp_route()) - given_back, credentials);
    for (AgentKind kind : kinds) {
      SCOPED_TRACE(std::string(agent_id(kind)));
      EXPECT_FALSE(routing_in_files(h, kind));
      EXPECT_FALSE(hook_entries_present(kind));
      EXPECT_FALSE(fs::exists(session_report_script_path(agent_config_dir(kind))));
    }
    EXPECT_EQ(read_text(h.codex_config()).find("trusted_hash"), std::string::npos);
    if (HasFailure()) return;
  }
}
