#pragma once
// The common main of the benchmark programs that generate their input files in a temp folder.

#include <filesystem>
#include <functional>

namespace torvel::bench {

// Reads the benchmark options from the command line, runs `before` (work that no benchmark should
// time), runs the selected benchmarks, waits for the processes they left running, and removes
// `temp_dir` with everything in it. Returns the exit code for main: 1 when the command line holds
// an unknown option.
int run_benchmarks(int argc, char** argv, const std::filesystem::path& temp_dir,
                   const std::function<void()>& before = {});

}  // namespace torvel::bench
