/*
 * Compares the word count and every fixed word in one if-chain, whose conditions exclude each
 * other, so their order does not matter. Whatever fits no branch, such as an empty list or one
 * word too many, keeps the defaults and comes out as Desktop.
 */
#include "app/command_line.hpp"

namespace torvel::app {

CommandLineMode parse_command_line(const std::vector<std::string_view>& w) {
  using Kind = CommandLineMode::Kind;
  CommandLineMode mode;
  if (w.size() == 4 && w[0] == "agents" && w[1] == "report" && w[2] == "--agent") {
    mode.kind = Kind::Report;
    mode.agent = w[3];
  } else if (w.size() == 6 && w[0] == "agents" && w[1] == "token" && w[2] == "--agent" && w[4] == "--state-dir") {
    mode.kind = Kind::Token;
    mode.agent = w[3];
    mode.state_dir = w[5];
  } else if (w.size() == 2 && w[0] == "agents" && w[1] == "import") {
    mode.kind = Kind::Import;
  } else if (w.size() == 2 && w[0] == "agents" && w[1] == "sync") {
    mode.kind = Kind::Sync;
  } else if (w.size() == 1 && w[0] == "uninstall") {
    // The kind stays Desktop; an uninstall shows in setup alone.
    mode.setup = SetupMode::UninstallKeepData;
  } else if (w.size() == 2 && w[0] == "uninstall" && w[1] == "--delete-data") {
    mode.setup = SetupMode::UninstallDeleteData;
  }
  return mode;
}

std::vector<std::string_view> command_line_args(int argc, char** argv) {
  std::vector<std::string_view> out;
  // The views point into argv and copy nothing.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace torvel::app
