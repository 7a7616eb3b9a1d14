#pragma once
// Child processes. `run_process` starts a program and waits for it, reading its standard output
// and standard error at the same time so that neither pipe can fill up and stall the child.
// `spawn_detached` starts a program that outlives us and is never waited for. Neither installs
// a SIGCHLD handler: each reaps exactly the children it started.
//
// Both block the calling thread: call them from a blocking pool or a thread of their own.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace torvel::base {

struct Command {
  Path program{};  // absolute; never looked up on PATH
  std::vector<std::string> args{};  // after argv[0], which is the program's path
  // "NAME=value" entries; unset: the child inherits this process's environment.
  std::optional<std::vector<std::string>> env{};
  std::optional<Path> cwd{};  // unset: this process's current directory

  // Sets one variable, starting from this process's environment when none was given.
  Command& set_env(std::string_view name, std::string_view value);
};

struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child, else 0
  bool success() const { return signal == 0 && code == 0; }
};

// Receives one line of a stream: the text up to "\n", without it and without a "\r" right
// before it; a last line without "\n" is delivered as it is. Returning false stops delivery for
// that stream, which is still read to its end so the child never blocks on a full pipe.
using LineHandler = std::function<bool(std::string_view line)>;

struct RunOptions {
  // The child is killed (SIGKILL) and reaped when it runs longer.
  std::optional<std::chrono::milliseconds> time_limit;
  // A stop request kills and reaps the child: an abandoned run leaves no process behind.
  std::stop_token stop;
  // The child leads a process group of its own, and a kill for the time limit or a stop request
  // ends the whole group: helpers the child started are not left behind.
  bool own_process_group = false;
  // When set, the stream goes to the handler line by line instead of into the result's text.
  LineHandler on_stdout_line;
  LineHandler on_stderr_line;
};

struct RunResult {
  ExitStatus status;
  std::string stdout_text;  // whole output of a stream without a line handler
  std::string stderr_text;
  bool timed_out = false;  // killed for the time limit
  bool stopped = false;    // killed for a stop request
};

// Runs `command` with standard input on /dev/null and no descriptors above 2 inherited.
// Error when it cannot start: "failed to start {program}" with the system's error as cause.
RunResult run_process(const Command& command, const RunOptions& options = {});

// Starts `command` in a new session with all three standard streams on /dev/null and no other
// descriptor inherited, and returns without waiting for it; no zombie remains. Error when it
// cannot start: "failed to start {program}" with the system's error as cause.
void spawn_detached(const Command& command);

}  // namespace torvel::base
