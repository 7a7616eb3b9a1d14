// The uninstall steps in a temp HOME, with a fake local stack and routing restore.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.hpp"
#include "base/files.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/integration/agent_dirs.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "server/pages/uninstall_report.hpp"
#include "support/temp_dir.hpp"
#include "uninstall/same_content.hpp"
#include "uninstall/uninstall_steps.hpp"

namespace torvel::uninstall {
namespace {

namespace fs = std::filesystem;
namespace ca = coding_agents;

// Stands in for the Docker-backed removal: it deletes nothing, records what it was asked, and
// returns one step whose outcome the test sets through error.
class FakeStack : public LocalStackRemoval {
 public:
  explicit FakeStack(Path dir) : dir_(std::move(dir)) {}
  std::vector<UninstallStep> remove(bool delete_data) override {
    removed_with_data = delete_data;
    return {{"Removed the local server", error}};
  }
  Path stack_dir() const override { return dir_; }
  // Stays empty until remove is called, so comparing it with false proves both that the call
  // happened and that data was to be kept.
  std::optional<bool> removed_with_data;
  std::optional<std::string> error;  // Docker's message, with its line feed

 private:
  Path dir_;
};

// Flattens steps to "text" or "text: error", so one vector comparison checks wording, order and
// outcome together.
std::vector<std::string> texts(const std::vector<UninstallStep>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.error ? l.text + ": " + *l.error : l.text);
  return out;
}

// Builds a home with a current and a legacy data folder, a bundled tool with an identical
// installed copy, and an outside folder that must survive. Tests adjust inputs before running the
// steps.
class UninstallSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    config = home.home() / ".config" / "com.torvel.oss";
    legacy = home.home() / ".config" / "com.torvel.legacy";
    fs::create_directories(config / "local-stack");
    fs::create_directories(legacy / "queue");
    // Puts the integration state inside the current data folder, so deleting the settings takes
    // the state with it.
    ca::set_state_dir_override(config / "coding-agents");
    base::write_file(outside / "sentinel", "keep");
    // This link leads out of the folder being deleted. Deletion has to unlink it rather than
    // follow it, or the sentinel would be lost.
    fs::create_symlink(outside.path(), legacy / "queue" / "link-out");
    base::write_file(resources / "torvel", "tool");
    fs::create_directories(bin);
    // Has the same content as the bundled tool; that match is what marks the installed copy as the
    // app's own and lets it be removed.
    base::write_file(bin / "torvel", "tool");
    inputs.cli_tool = resources / "torvel";
    inputs.cli_install_dir = bin;
    inputs.data_dirs = {config, legacy};
    inputs.data_dir_names = {"com.torvel.oss", "com.torvel.legacy"};
  }

  test::TempHome home;
  test::TempDir outside;
  test::TempDir resources;
  // Initialised from home, so home has to be declared before it: members are initialised in
  // declaration order.
  fs::path bin = home.home() / ".local" / "bin";
  fs::path config, legacy;
  UninstallInputs inputs;
};

TEST_F(UninstallSteps, RemovesWhatTheAppSetUpInOrderAndKeepsTheStackFolder) {
  // Claude Code connected by the app; Codex has a script of its own without the marker.
  ca::write_session_report_script(ca::agent_config_dir(ca::AgentKind::Claude), "claude",
                                  ca::current_hook_version(ca::AgentKind::Claude));
  ca::install_agent_hook_entries(ca::AgentKind::Claude,
                                 ca::session_report_script_path(ca::agent_config_dir(ca::AgentKind::Claude)));
  // The Codex script lies at the path the app would use but has content the app didn't write, so
  // the run may report Codex as disconnected yet must leave the file in place.
  const auto codex_script = ca::session_report_script_path(ca::agent_config_dir(ca::AgentKind::Codex));
  fs::create_directories(codex_script.parent_path());
  base::write_file(codex_script, "#!/bin/sh\n");
  ca::IntegrationState state;
  state.agents["claude"] = {};
  state.agents["codex"] = {};
  ca::write_integration_state(state);

  std::vector<ca::AgentKind> restored;
  // Gives three outcomes: false for Claude Code (nothing restored), true for Codex, an exception
  // for OpenCode. The Claude Code line therefore comes from its hooks, and the Codex line from
  // this true.
  inputs.routing_restore = [&](ca::AgentKind kind) {
    restored.push_back(kind);
    // The message ends in a line feed and wrap puts context before it; the expected step reads
    // "OpenCode routing: failed to restore" with the line feed gone.
    if (kind == ca::AgentKind::OpenCode) throw base::Error("failed to restore\n").wrap("OpenCode routing");
    return kind == ca::AgentKind::Codex;
  };
  FakeStack stack(config / "local-stack");
  // inputs keeps a plain pointer, so stack has to outlive both runs below.
  inputs.local_stack = &stack;

  const auto lines = run_uninstall_steps(inputs);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              "Removed the torvel command-line tool (" + (bin / "torvel").string() + ")",
                              "Disconnected Claude Code",
                              "Disconnected Codex",
                              "Disconnecting OpenCode: OpenCode routing: failed to restore",
                              "Removed the local server",
                              "Deleted the app’s settings (kept the local server’s, which its data needs)",
                          }));
  // OpenCode's turn comes last here, and its exception still leaves the local server and settings
  // steps to run.
  EXPECT_EQ(restored, (std::vector{ca::AgentKind::Claude, ca::AgentKind::Codex, ca::AgentKind::OpenCode}));
  EXPECT_EQ(stack.removed_with_data, false);
  EXPECT_FALSE(fs::exists(bin / "torvel"));
  EXPECT_TRUE(fs::exists(codex_script));
  // delete_data wasn't set, so the folder named by stack_dir survives inside config while its
  // sibling coding-agents goes; legacy has nothing to keep and is removed whole.
  EXPECT_TRUE(fs::exists(config / "local-stack"));
  EXPECT_FALSE(fs::exists(config / "coding-agents"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(base::read_file(outside / "sentinel"), "keep");

  // Run again: no tool or Claude Code line; the fake routing still answers for Codex and OpenCode.
  // Every line ends where its text does, without the line feeds of the messages it quotes.
  stack.error = "Cannot connect to the Docker daemon.\n\n";
  // The server step now fails, yet the settings step after it still runs and reports success.
  EXPECT_EQ(texts(run_uninstall_steps(inputs)),
            (std::vector<std::string>{"Disconnected Codex", "Disconnecting OpenCode: OpenCode routing: failed to restore",
                                      "Removed the local server: Cannot connect to the Docker daemon.",
                                      "Deleted the app’s settings (kept the local server’s, which its data needs)"}));
}

TEST_F(UninstallSteps, LeavesWhatIsNotTheAppsAlone) {
  // Same length as the bundled tool's "tool", so comparing sizes alone would wrongly treat this
  // file as the app's.
  base::write_file(bin / "torvel", "tooL");  // one byte differs
  fs::create_symlink(outside.path(), home.home() / ".config" / "elsewhere");
  // Three kinds of data folder: a real one, a link to a folder elsewhere, and a relative path
  // whose last part is an accepted name. The relative one adds no line to the report.
  inputs.data_dirs = {config, home.home() / ".config" / "elsewhere", Path("relative/com.torvel.oss")};
  // Makes the link's name an accepted one, so the name can't be the reason for how the link is
  // treated.
  inputs.data_dir_names.push_back("elsewhere");
  fs::create_directories(config / "coding-agents");
  // An unreadable state file must neither stop the run nor add an error line.
  base::write_file(config / "coding-agents" / "config.json", "not json");
  // With data included, config goes entirely, local-stack as well, and the closing line changes
  // its wording. No local stack is set here, so no server line is expected.
  inputs.delete_data = true;
  EXPECT_EQ(texts(run_uninstall_steps(inputs)), (std::vector<std::string>{"Deleted the app’s settings and data"}));
  EXPECT_EQ(base::read_file(bin / "torvel"), "tooL");
  EXPECT_FALSE(fs::exists(config));
  // is_symlink looks at the link itself, whereas exists would follow it to its target.
  EXPECT_FALSE(fs::is_symlink(home.home() / ".config" / "elsewhere")) << "a linked data folder goes as a link";
  EXPECT_EQ(base::read_file(outside / "sentinel"), "keep");

  // Nothing left: no line at all, and the state folder is not made again for an empty state.
  EXPECT_EQ(texts(run_uninstall_steps(inputs)), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(config));
}

// Both the step text and the error text are escaped before they enter the HTML; a failed step also
// gets the destructive style and "didn’t work".
TEST(UninstallReport, FormatsDoneAndFailedLinesEscaped) {
  EXPECT_EQ(server::format_uninstall_step({"Removed <a>", std::nullopt}), "<li>Removed &lt;a&gt;</li>");
  EXPECT_EQ(server::format_uninstall_step({"Disconnecting Codex", "x & y"}),
            "<li><span class=\"text-destructive\">Disconnecting Codex didn’t work: x &amp; y</span></li>");
  // The user sees the system's reason with its number; the context "failed to remove /x" is
  // dropped.
  EXPECT_EQ(uninstall_error_text(base::Error::from_errno("failed to remove /x", 30)),
            "Read-only file system (os error 30)");
}

}  // namespace
}  // namespace torvel::uninstall
