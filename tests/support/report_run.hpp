#pragma once
// `agents report` runs of the built executable, as an agent's hook starts them. A report that
// queues a turn starts `agents sync` detached, which outlives it and works in the state folder:
// a test that runs reports keeps an `AdoptedProcesses`, declared after its folders, so that
// those runs have ended before the folders go.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/adopted_processes.hpp"

namespace torvel::test {

struct ReportRun {
  int code;
  std::string out;
  std::string err;
};

// `payload` is written to `input`, which the report reads as its standard input.
inline ReportRun run_report(const std::string& agent, const std::filesystem::path& input, const std::string& payload) {
  base::write_file(input, payload);
  base::Command cmd{"/bin/sh", {"-c", "exec \"$0\" agents report --agent \"$1\" < \"$2\"", TORVEL_EXE, agent, input.string()}};
  base::RunOptions options;
  options.time_limit = std::chrono::seconds(30);
  const base::RunResult result = base::run_process(cmd, options);
  return {result.status.code, result.stdout_text, result.stderr_text};
}

}  // namespace torvel::test
