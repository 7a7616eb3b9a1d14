#include "bench_main.hpp"

#include <benchmark/benchmark.h>

#include <system_error>

#include "support/adopted_processes.hpp"

namespace torvel::bench {

int run_benchmarks(int argc, char** argv, const std::filesystem::path& temp_dir,
                   const std::function<void()>& before) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The programs the benchmarks run may leave children working in the temp folder (a report
  // starts an upload run that outlives it): the folder goes once they have ended.
  test::AdoptedProcesses adopted;
  if (before) before();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  adopted.wait();
  std::error_code ec;
  std::filesystem::remove_all(temp_dir, ec);
  return 0;
}

}  // namespace torvel::bench
