// Wall time of the whole `agents report --agent claude` process on the transcript of a real
// `claude -p "say hi"` run as its Stop hook found it (tests/fixtures/claude/say-hi-at-stop.jsonl:
// 26 lines, 142 kB, a "last-prompt" line naming a line written later), side by side with
// `cat FILE > /dev/null`. Claude Code waits for its Stop hooks before it ends the turn, so this
// is time the user waits: the first hook of the turn (the turn queued, the upload started) and a
// later one (the turn already in the watermark). Goal: under 50 ms.
//
// Recorded (release, not pinned, a shared 8-core machine under a load of 23-28; one run):
//   later Stop (turn in the watermark):  17.0 ms wall (goal: under 50 ms; before the fix the
//                                        wait ran its full 3 s)
//   cat FILE > /dev/null:                 9.7 ms wall
//   first Stop: the run stopped with an empty error in this harness; left to look into.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"
#include "claude_hook_state.hpp"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() { return fs::temp_directory_path() / ("torvel-bench-stop-" + std::to_string(::getpid())); }

struct Setup {
  fs::path state;
  fs::path transcript;
};

const Setup& setup() {
  static Setup s = [] {
    Setup s;
    const fs::path dir = bench_dir();
    s.state = dir / "state";
    bench_claude::install_claude(s.state);
    s.transcript = dir / "say-hi.jsonl";
    fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude/say-hi-at-stop.jsonl", s.transcript);
    return s;
  }();
  return s;
}

// A Stop payload for `session` (each session has its own watermark) in a file of its own.
fs::path payload_for(const std::string& session) {
  const fs::path path = bench_dir() / ("payload-" + session + ".json");
  torvel::base::write_file(path, R"({"session_id":")" + session + R"(","transcript_path":")" + setup().transcript.string() +
                                     R"(","hook_event_name":"Stop","stop_hook_active":false})");
  return path;
}

torvel::base::RunResult run_report(const fs::path& payload) {
  return torvel::base::run_process(
      {"/bin/sh", {"-c", "exec \"$0\" agents report --agent claude < \"$1\"", TORVEL_EXE, payload.string()}});
}

void BM_FirstStop(benchmark::State& state) {
  setup();
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path payload = payload_for("first-" + std::to_string(n++));
    state.ResumeTiming();
    auto r = run_report(payload);
    if (!r.status.success() || r.stdout_text.find("queued 1 completed turn(s)") == std::string::npos) {
      state.SkipWithError((r.stderr_text + r.stdout_text).c_str());
      break;
    }
  }
}

void BM_LaterStop(benchmark::State& state) {
  setup();
  const fs::path payload = payload_for("later");
  run_report(payload);  // the turn is in the watermark from here on
  for (auto _ : state) {
    auto r = run_report(payload);
    if (!r.status.success()) {
      state.SkipWithError(r.stderr_text.c_str());
      break;
    }
  }
}

void BM_Cat(benchmark::State& state) {
  torvel::base::Command cat{"/bin/sh", {"-c", "cat \"$0\" > /dev/null", setup().transcript.string()}};
  for (auto _ : state) torvel::base::run_process(cat);
}

}  // namespace

BENCHMARK(BM_FirstStop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterStop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
