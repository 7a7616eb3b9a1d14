/*
 * Pins how the words of a command line choose what the program runs. Matching is exact in count,
 * spelling and case, and a line that fits no known form starts the desktop with the default setup
 * instead of giving an error. One table holds the valid forms next to their near misses.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

using torvel::app::CommandLineMode;
using torvel::app::parse_command_line;
using torvel::app::SetupMode;
using Kind = CommandLineMode::Kind;

TEST(CommandLine, DispatchTable) {
  struct Case {
    // These are views onto string literals, which live as long as the program, so the table owns
    // no text for them.
    std::vector<std::string_view> words;
    Kind kind;
    SetupMode setup;
    std::string agent;
  };
  // A line that doesn't match leaves the agent empty even if it named one, as with the extra "x"
  // after codex. Uninstalling shows up only in setup while kind stays Desktop, so a caller has to
  // look at both fields.
  const Case cases[] = {
      {{"agents", "report", "--agent", "claude"}, Kind::Report, SetupMode::Desktop, "claude"},
      // The name is only parsed by the mode, so a wrong case still dispatches to report.
      {{"agents", "report", "--agent", "Claude"}, Kind::Report, SetupMode::Desktop, "Claude"},
      {{"agents", "report", "--agent"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"agents", "report", "--agent", "codex", "x"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"agents", "report", "--Agent", "codex"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"agents", "token", "--agent", "cursor", "--state-dir", "/d"}, Kind::Token, SetupMode::Desktop, "cursor"},
      {{"agents", "token", "--agent", "cursor", "--state-dir"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"agents", "token", "--agent", "cursor", "--state", "/d"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"agents", "import"}, Kind::Import, SetupMode::Desktop, ""},
      {{"agents", "sync"}, Kind::Sync, SetupMode::Desktop, ""},
      {{"agents", "sync", "extra"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"agents"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"uninstall"}, Kind::Desktop, SetupMode::UninstallKeepData, ""},
      {{"uninstall", "--delete-data"}, Kind::Desktop, SetupMode::UninstallDeleteData, ""},
      {{"uninstall", "--keep"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"uninstall", "--delete-data", "x"}, Kind::Desktop, SetupMode::Desktop, ""},
      {{"Uninstall"}, Kind::Desktop, SetupMode::Desktop, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto w : c.words) label += std::string(w) + " ";
    SCOPED_TRACE(label);
    CommandLineMode m = parse_command_line(c.words);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.setup, c.setup);
    EXPECT_EQ(m.agent, c.agent);
  }
  // The table has no column for the state directory, so it is checked here by itself.
  EXPECT_EQ(parse_command_line({"agents", "token", "--agent", "x", "--state-dir", "/d"}).state_dir, "/d");
}
