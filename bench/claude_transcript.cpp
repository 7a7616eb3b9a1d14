// Claude Code transcript assembly: read + parse + turn assembly of generated 1, 10 and 100 MB
// transcripts, side by side with `cat FILE > /dev/null` on the same files, and the peak memory
// of one read in a fresh process as a multiple of the file size.
//
// Recorded (release, pinned to two cores, a shared 8-core machine; three runs under loads of
// 7.9, 7.2 and 7.5). MB/s are 10^6 bytes per second:
//   assembly,   1 MiB (40 turns):      1.41-1.60 ms, 637-722 MB/s
//   assembly,  10 MiB (393 turns):     17.6-18.4 ms, 543-569 MB/s
//   assembly, 100 MiB (3,918 turns):   252-264 ms, 379-396 MB/s (goal: at least 300 MB/s)
//   cat FILE > /dev/null:              1.24-1.42 ms, 2.49-2.86 ms, 13.6-14.3 ms
//   peak memory over the file size:    3.23-3.30x (1 MiB), 0.92-0.94x (10 MiB), 0.70x (100 MiB);
//                                      goal at most 3x. The 1 MiB figure is mostly fixed cost
//                                      of a fresh process: the first SHA-1 digest sets up the
//                                      crypto library (about 2.1 MiB) and the parser and buffers
//                                      another 0.4 MiB, whatever the size of the transcript

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/process.hpp"
#include "claude_gen.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "support/bench_main.hpp"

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
  return torvel::bench::run_benchmarks(argc, argv, bench_dir());
}
