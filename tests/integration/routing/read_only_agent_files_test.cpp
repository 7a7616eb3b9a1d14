// An agent's file without its owner's write bit is never changed: every step that edits it (the
// set-up run's hook install, the uninstall's hook removal, routing connect and disconnect) fails
// with "Permission denied" naming the file, and leaves every agent file as it was. Root may write
// any file, so this holds by the mode bits, whoever runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/integration/connect.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "coding_agents/routing/connect_flow.hpp"
#include "coding_agents/routing/restore.hpp"
#include "integration/routing/routing_fixture.hpp"
#include "server/pages/uninstall_pages.hpp"
#include "support/error_text.hpp"
#include "uninstall/uninstall_steps.hpp"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::coding_agents;
using test::read_text;
using test::write_text;

namespace {

// Runs pairs of steps on an agent: the first makes one of its files, the file then loses its write
// bits, and the second must fail without touching anything. run_step turns the steps' different
// ways of failing into one string, with "(no error)" for success, so a single table can drive them
// all. Each case gets a fresh RoutingHome, and file contents are compared from just before the
// second step to just after it.
enum class Step { kSetUp, kUninstall, kConnect, kDisconnect };

std::string run_step(Step step, AgentKind kind) {
  switch (step) {
    case Step::kSetUp: {
      // A set-up failure comes back in the outcome instead of being thrown; the default
      // IntegrationState carries nothing over from an earlier run.
      const AgentConnectOutcome out = connect_agent_integration(kind, IntegrationState{});
      return out.ok ? "(no error)" : out.error;
    }
    case Step::kUninstall:
      // The uninstall covers more agents than the one under test, so only the row with its name
      // counts; a missing row must not pass for success.
      for (const auto& r : uninstall::undo_agent_integrations(server::desktop_routing_restore()))
        if (r.name == agent_display_name(kind)) return r.error.value_or("(no error)");
      return "(no row)";
    case Step::kConnect:
      return test::error_text([&] { routing_connect(kind, std::nullopt); });
    case Step::kDisconnect:
      // The notes are dropped, so a disconnect that only noted the problem would read as (no
      // error) and fail the test.
      return test::error_text([&] {
        Notes notes;
        routing_disconnect(kind, notes);
      });
  }
  return "";
}

}  // namespace

TEST(ReadOnlyAgentFiles, EveryStepRefusesAndWritesNothing) {
  using Files = std::function<fs::path(const test::RoutingHome&)>;
  const Files settings = [](const test::RoutingHome& h) { return h.settings(); };
  const Files config = [](const test::RoutingHome& h) { return h.codex_config(); };
  const Files hooks = [](const test::RoutingHome& h) { return h.dir / "codex/hooks.json"; };
  const Files router = [](const test::RoutingHome& h) { return h.plugin(); };
  const Files reporter = [](const test::RoutingHome& h) { return h.dir / "opencode/plugins/torvel-session-report.js"; };
  struct Case {
    const char* name;
    AgentKind kind;
    Step before;  // the step that made the file, when it is ours (kConnect for a user's own file)
    Step step;
    Files file;
  };
  // The first row, traced: connect writes Claude's settings.json, its mode becomes 0444, and the
  // set-up run must then fail on it. Claude's settings and Codex's config have a row for each of
  // the four steps.
  const Case cases[] = {
      {"claude settings: set-up run", AgentKind::Claude, Step::kConnect, Step::kSetUp, settings},
      {"claude settings: uninstall", AgentKind::Claude, Step::kSetUp, Step::kUninstall, settings},
      {"claude settings: connect", AgentKind::Claude, Step::kSetUp, Step::kConnect, settings},
      {"claude settings: disconnect", AgentKind::Claude, Step::kConnect, Step::kDisconnect, settings},
      {"codex config: set-up run", AgentKind::Codex, Step::kConnect, Step::kSetUp, config},
      {"codex config: uninstall", AgentKind::Codex, Step::kSetUp, Step::kUninstall, config},
      {"codex config: connect", AgentKind::Codex, Step::kSetUp, Step::kConnect, config},
      {"codex config: disconnect", AgentKind::Codex, Step::kConnect, Step::kDisconnect, config},
      {"codex hooks: set-up run", AgentKind::Codex, Step::kSetUp, Step::kSetUp, hooks},
      {"codex hooks: uninstall", AgentKind::Codex, Step::kSetUp, Step::kUninstall, hooks},
      {"opencode router plugin: connect", AgentKind::OpenCode, Step::kConnect, Step::kConnect, router},
      {"opencode router plugin: disconnect", AgentKind::OpenCode, Step::kConnect, Step::kDisconnect, router},
      {"opencode report plugin: set-up run", AgentKind::OpenCode, Step::kSetUp, Step::kSetUp, reporter},
      {"opencode report plugin: uninstall", AgentKind::OpenCode, Step::kSetUp, Step::kUninstall, reporter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RoutingHome h;
    h.install_codex(std::nullopt);
    ASSERT_EQ(run_step(c.before, c.kind), "(no error)");
    const fs::path file = c.file(h);
    ASSERT_TRUE(fs::is_regular_file(file));
    ::chmod(file.c_str(), 0444);

    // A path that doesn't exist is kept as (missing), so a file created by the failed step shows
    // up as well as an edited one.
    std::map<fs::path, std::string> before;
    for (const fs::path& p : {settings(h), config(h), hooks(h), router(h), reporter(h),
                              routing_state_path(c.kind, RoutingLocation::Desktop)})
      before[p] = read_text(p);
    const std::string error = run_step(c.step, c.kind);
    EXPECT_NE(error.find(file.string() + ": Permission denied (os error 13)"), std::string::npos) << error;
    for (const auto& [p, bytes] : before) EXPECT_EQ(read_text(p), bytes) << p;
    struct stat st {};
    // Renaming a new file over the old one needs no write bit on the old one, so the mode is
    // checked too: 0444 must survive.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
  }
}
