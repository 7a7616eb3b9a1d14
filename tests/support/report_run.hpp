#pragma once
// `agents report` runs of the built executable, as an agent's hook starts them.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/process.hpp"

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
  auto result = base::run_process(cmd, {.time_limit = std::chrono::seconds(30)});
  return {result.status.code, result.stdout_text, result.stderr_text};
}

}  // namespace torvel::test
