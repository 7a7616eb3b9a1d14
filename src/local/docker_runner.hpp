#pragma once
// Runs the `docker` command for the local stack and the uninstall: its output lines go to the
// stack's output log (unless the run is quiet), "Loaded image" lines advance the image counter,
// and the outcome is the command's output or a text fit to show the user.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace torvel::local {

class LocalStack;

struct CommandOutcome {
  bool ok = false;
  std::string text;  // standard output on success, what the user is shown on failure
};

// The search folders joined for PATH (":" between them); nothing when a folder holds ":".
std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& dirs);

// `docker` with `args`, its PATH set to the stack's Docker search folders (the inherited PATH
// when they cannot be joined). Callers may add variables and a working folder.
base::Command docker_command(const LocalStack& stack, const std::filesystem::path& docker,
                             std::vector<std::string> args);

// Runs the command to its end: success with its standard output lines joined by "\n"; failure
// with its last 8 lines (standard error first), else "Docker exited with exit code: N" (or
// "signal: N"); "couldn’t run Docker: {error}" when it cannot start. The stack's shutdown kills
// the command and everything it started; the run then throws ActionStopped.
CommandOutcome run_command_output(const base::Command& command, LocalStack& stack, bool quiet);

// The first Docker command on the stack's search folders.
std::optional<std::filesystem::path> find_stack_docker(const LocalStack& stack);

}  // namespace torvel::local
