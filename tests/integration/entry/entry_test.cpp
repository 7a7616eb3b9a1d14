// The real executable as the coding agents and users start it.

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "base/process.hpp"

namespace fs = std::filesystem;
using torvel::base::Command;
using torvel::base::run_process;

namespace {

// The test's temp folder serves as the whole home. `home` is initialised from `dir`, and members
// are initialised in declaration order, so `dir` has to stay declared first.
struct Sandbox {
  torvel::test::TempDir dir;
  fs::path home = dir.path();

  // Runs the executable with no display to draw on.
  torvel::base::RunResult run(std::vector<std::string> args) const {
    Command c{TORVEL_EXE, std::move(args)};
    // Config, data, runtime and state folders all point below the temp folder, so a run works on
    // what the test laid out there and not on the folders of the user running the tests.
    c.set_env("HOME", home.string());
    c.set_env("XDG_CONFIG_HOME", (home / "config").string());
    c.set_env("XDG_DATA_HOME", (home / "data").string());
    c.set_env("XDG_RUNTIME_DIR", home.string());
    c.set_env("TORVEL_DESKTOP_STATE_DIR", (home / "state").string());
    // `rfind(prefix, 0)` only tries position 0, which makes it a starts-with test.
    // "WAYLAND_DISPLAY=..." is therefore not caught by the "DISPLAY=" check and needs its own.
    std::erase_if(*c.env, [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0; });
    return run_process(c, {.time_limit = std::chrono::seconds(20)});
  }
};

}  // namespace

TEST(Entry, UnknownAgentFailsBeforeReadingInput) {
  Sandbox s;
  // Agent names are case-sensitive: "Claude" is refused although "claude" is in the list of known
  // agents.
  const char* expected = "torvel: unknown agent 'Claude' \u2014 known agents: claude, codex, opencode, cursor\n";
  for (auto args : std::vector<std::vector<std::string>>{
           {"agents", "report", "--agent", "Claude"},
           {"agents", "token", "--agent", "Claude", "--state-dir", (s.home / "d").string()}}) {
    auto r = s.run(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.stderr_text, expected);
    EXPECT_EQ(r.stdout_text, "");
  }
}

TEST(Entry, MovesLegacyDataDirectoriesAtStart) {
  Sandbox s;
  fs::create_directories(s.home / "config" / "com.torvel.desktop");
  std::ofstream(s.home / "config" / "com.torvel.desktop" / "desktop.json") << "{}";
  fs::create_directories(s.home / "data" / "com.torvel.desktop");
  // An unknown agent ends the run with status 1, yet the moves have already happened by then,
  // which shows that they come before the mode's own work.
  auto r = s.run({"agents", "report", "--agent", "nobody"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(fs::exists(s.home / "config" / "com.torvel.oss" / "desktop.json"));
  EXPECT_TRUE(fs::is_directory(s.home / "data" / "com.torvel.oss"));
  const std::string cfg = (s.home / "config").string(), data = (s.home / "data").string();
  // Moves are reported in path order, before the mode's own error.
  const auto first = "moved   " + cfg + "/com.torvel.desktop \u2192 " + cfg + "/com.torvel.oss\n";
  const auto second = "moved   " + data + "/com.torvel.desktop \u2192 " + data + "/com.torvel.oss\n";
  // Compares the start of stderr only, so the list of known agents that follows the name is not
  // pinned here.
  EXPECT_EQ(r.stderr_text.rfind(first + second + "torvel: unknown agent 'nobody'", 0), 0u) << r.stderr_text;

  // Nothing is left to move the second time.
  auto again = s.run({"agents", "report", "--agent", "nobody"});
  // The first run left no old folders behind, so the same command now goes straight to its own
  // error.
  EXPECT_EQ(again.stderr_text.find("moved"), std::string::npos);
}

TEST(Entry, TheDesktopWithoutADisplayStopsWithTheReason) {
  Sandbox s;
  // The shell module is looked up beside the executable, and a build may lack it. Its presence
  // decides which of the two messages below is expected.
  const bool module_built = fs::exists(fs::path(TORVEL_EXE).parent_path() / "torvel-desktop-shell.so");
  // No arguments, a bare "agents" and "uninstall" with an extra word all end up starting the
  // desktop, so an incomplete or unknown command line removes nothing.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"agents"}, {"uninstall", "now"}}) {
    auto r = s.run(args);
    EXPECT_EQ(r.status.code, 1);
    if (!module_built) {
      EXPECT_EQ(r.stderr_text.rfind("torvel: error while starting Torvel: failed to load the desktop shell ", 0), 0u);
      continue;
    }
    EXPECT_EQ(r.stderr_text,
              "torvel: error while starting Torvel: failed to start the desktop shell: cannot open the display (is "
              "DISPLAY or WAYLAND_DISPLAY set?)\n");
  }
}
