#pragma once
// The command line is matched word by word, exactly, with a fixed number of words per mode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::app {

// The byte handed to the desktop set-up.
enum class SetupMode : std::uint8_t { UninstallKeepData = 0, UninstallDeleteData = 1, Desktop = 2 };

struct CommandLineMode {
  enum class Kind { Report, Token, Import, Sync, Desktop };
  Kind kind = Kind::Desktop;
  std::string agent;      // Report, Token: the agent name as typed
  std::string state_dir;  // Token
  SetupMode setup = SetupMode::Desktop;  // Desktop
};

CommandLineMode parse_command_line(const std::vector<std::string_view>& words);

// The arguments after the executable's own name.
std::vector<std::string_view> command_line_args(int argc, char** argv);

}  // namespace torvel::app
