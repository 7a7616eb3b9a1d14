/*
 * Builds Docker commands and runs them for the local stack, turning each run into a success flag
 * and a text. The child's PATH comes from the same folder list that the lookup of the docker
 * program uses. While a command runs, its two streams are collected line by line into separate
 * lists, and the exit status then decides which of them form the text.
 */
#include "local/docker_runner.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "local/local_actions.hpp"
#include "local/local_stack.hpp"

namespace torvel::local {
namespace {

constexpr std::size_t kFailureLines = 8;

// One stream's lines; the first line that is not UTF-8 ends what is kept of the stream (the
// pipe is still drained, so the child never stalls).
base::LineHandler line_reader(LocalStack& stack, bool quiet, std::vector<std::string>& lines) {
  // Holds references to the stack and the line list, so both must outlive the run. Image lines are
  // counted in quiet runs too.
  return [&stack, quiet, &lines](std::string_view line) {
    if (!base::is_valid_utf8(line)) return false;
    if (!quiet) stack.push_log(line);
    if (line.starts_with("Loaded image")) count_loaded_image(stack);
    lines.emplace_back(line);
    return true;
  };
}

std::string join(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& dirs) {
  std::string out;
  for (const auto& dir : dirs) {
    const std::string& text = dir.native();
    // PATH has no way to escape a colon: "/a:b" would be read as two folders, so the whole join is
    // given up.
    if (text.find(':') != std::string::npos) return std::nullopt;
    if (!out.empty()) out += ':';
    out += text;
  }
  return out;
}

base::Command docker_command(const LocalStack& stack, const std::filesystem::path& docker,
                             std::vector<std::string> args) {
  base::Command command{docker, std::move(args)};
  if (auto path = join_search_path(docker_search_dirs(stack.system().env, stack.system().docker_install_dirs)))
    command.set_env("PATH", *path);
  return command;
}

std::optional<std::filesystem::path> find_stack_docker(const LocalStack& stack) {
  return find_docker(stack.system().env, stack.system().docker_install_dirs);
}

CommandOutcome run_command_output(const base::Command& command, LocalStack& stack, bool quiet) {
  std::vector<std::string> out_lines, err_lines;
  base::RunOptions options;
  options.stop = stack.stop_token();
  options.own_process_group = true;  // compose runs as a helper of docker
  options.on_stdout_line = line_reader(stack, quiet, out_lines);
  options.on_stderr_line = line_reader(stack, quiet, err_lines);
  base::RunResult result;
  try {
    result = base::run_process(command, options);
  } catch (const base::Error& e) {
    // A non-zero system error code gives just the system's message; otherwise the whole error
    // chain is shown.
    const int err = e.os_error();
    return {false, "couldn’t run Docker: " + (err != 0 ? base::Error::os(err).message() : e.format_chain())};
  }
  // Tested before the exit status, so a command killed by the shutdown is not reported as a Docker
  // failure.
  if (result.stopped) throw ActionStopped{};
  if (result.status.success()) return {true, join(out_lines)};

  std::vector<std::string> all = std::move(err_lines);
  all.insert(all.end(), out_lines.begin(), out_lines.end());
  // With 3 error lines and 10 output lines, the list holds 13 and joining starts at index 5, which
  // leaves the last 8 output lines.
  std::string text = join(all, all.size() > kFailureLines ? all.size() - kFailureLines : 0);
  if (!text.empty()) return {false, std::move(text)};
  const std::string status = result.status.signal != 0 ? "signal: " + std::to_string(result.status.signal)
                                                       : "exit code: " + std::to_string(result.status.code);
  return {false, "Docker exited with " + status};
}

}  // namespace torvel::local
