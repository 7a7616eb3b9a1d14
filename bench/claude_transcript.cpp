// Claude Code transcript assembly: read + parse + turn assembly of generated 1, 10 and 100 MB
// transcripts, side by side with `cat FILE > /dev/null` on the same files, and the peak memory
// of one read in a fresh process as a multiple of the file size.
//
// Recorded (release, pinned to two cores, a shared 8-core machine; three runs under loads of
// 16, 15 and 5; the peak memory in two of them). MB/s are 10^6 bytes per second:
//   assembly,   1 MiB (40 turns):      2.3-3.3 ms, 325-467 MB/s
//   assembly,  10 MiB (393 turns):     24.5-38.3 ms, 274-429 MB/s (274 under a load of 15)
//   assembly, 100 MiB (3,918 turns):   360-394 ms, 266-291 MB/s: below the goal of 300 MB/s
//   cat FILE > /dev/null:              2.0-2.3 ms, 3.5-3.8 ms, 15.4-16.1 ms
//   peak memory over the file size:    4.0-4.1x (1 MiB), 1.90x (10 MiB), 1.69x (100 MiB);
//                                      goal at most 3x: met from 10 MiB, not for 1 MiB

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/process.hpp"
#include "claude_gen.hpp"
#include "coding_agents/agents/claude.hpp"

namespace fs = std::filesystem;
namespace claude = torvel::coding_agents::agents::claude;

namespace {

// Generated transcripts are large: the folder goes when the run ends.
fs::path bench_dir() { return fs::temp_directory_path() / ("torvel-bench-claude-" + std::to_string(::getpid())); }

const fs::path& transcript(std::size_t megabytes) {
  static std::map<std::size_t, fs::path> files;
  auto it = files.find(megabytes);
  if (it != files.end()) return it->second;
  fs::path dir = bench_dir();
  fs::create_directories(dir);
  std::string text;
  bench_claude::generate(text, megabytes << 20);
  fs::path path = dir / (std::to_string(megabytes) + "mb.jsonl");
  torvel::base::write_file(path, text);
  return files.emplace(megabytes, path).first->second;
}

std::size_t assemble(const fs::path& path) {
  claude::HookPayload payload{"bench-session", path.string(), std::nullopt, std::nullopt};
  return claude::read_claude_transcript(payload).turns.size();
}

void BM_Assemble(benchmark::State& state) {
  const fs::path& path = transcript(state.range(0));
  const auto size = fs::file_size(path);
  std::size_t turns = 0;
  for (auto _ : state) benchmark::DoNotOptimize(turns = assemble(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
  state.counters["turns"] = static_cast<double>(turns);
}

void BM_Cat(benchmark::State& state) {
  const fs::path& path = transcript(state.range(0));
  const auto size = fs::file_size(path);
  torvel::base::Command cat{"/bin/sh", {"-c", "cat \"$0\" > /dev/null", path.string()}};
  for (auto _ : state) torvel::base::run_process(cat);
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}

// The peak resident size of this process so far (VmHWM), in KiB.
long peak_rss_kib() {
  std::string status = torvel::base::read_file("/proc/self/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A fresh process reads and assembles the file once and reports its peak resident size before
// and after; the growth divided by the file size is the memory the assembly needs.
void BM_PeakMemory(benchmark::State& state) {
  const fs::path& path = transcript(state.range(0));
  const double size = static_cast<double>(fs::file_size(path));
  double ratio = 0;
  for (auto _ : state) {
    auto result = torvel::base::run_process({"/proc/self/exe", {"--assemble-once", path.string()}});
    long before = 0, after = 0;
    std::sscanf(result.stdout_text.c_str(), "%ld %ld", &before, &after);
    ratio = static_cast<double>(after - before) * 1024.0 / size;
  }
  state.counters["peak_over_file"] = ratio;
}

}  // namespace

BENCHMARK(BM_Assemble)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--assemble-once") {
    long before = peak_rss_kib();
    assemble(argv[2]);
    std::printf("%ld %ld\n", before, peak_rss_kib());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
