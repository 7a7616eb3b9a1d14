// Wall time of the whole `agents report --agent claude` process on a 50 MB transcript whose
// last turn is complete, as on every hook of a long session: the first capture of the whole file
// (every turn queued) and the later runs (every turn already in the watermark), side by side with
// `cat FILE > /dev/null` on the same file.
//
// Recorded (release, pinned to two cores, a shared 8-core machine; two runs under loads of
// 7.6 and 9.7; the server refuses connections, so the detached upload gives up at once):
//   later hook (all 1,960 turns in the watermark):  148-158 ms (goal: under 250 ms); about
//                                      0.12-0.18 s of it is user CPU, peak resident 44 MB
//   first capture (1,960 turns queued):             8.4-31.9 s; an earlier strace put most of
//                                      the wall time in fsync (three calls per turn) and rename
//                                      (two per turn)
//   cat FILE > /dev/null:                           7.9-8.1 ms
// With the records of one capture made durable together (release, not pinned, the same machine
// under a load of about 30 with builds writing to the disk; one run):
//   first capture:                                  14.2 s wall (goal: under 1.5 s, not shown
//                                                   under this load)
//   later hook:                                     1.8 s (148-158 ms above at lower load)
//   cat FILE > /dev/null:                           24 ms
// The first iteration of FirstCapture also generates the 50 MB transcript (about 4 s here), so
// its figure is not the capture's. The report process alone (exec to exit, from strace -ttt),
// before and after the capture's CPU cut (one event build and validation per turn, no tool value
// written out to be measured, plain text skipped eight bytes at a time), same machine under a
// load of about 20, two runs each, side by side:
//   capture up to the flush:   before 2.7-3.4 s, after 1.4-2.0 s
//   the one syncfs:            0.4-2.3 s either way (it writes back the other builds on the disk)
//   whole report process:      before 3.8-4.7 s, after 3.5-3.8 s (goal: under 1.5 s, not shown)
//   CPU of the report process: before 1.1-1.9 s, after 0.66-0.95 s (perf samples)
// With the transcript generated before the timed loop (so the row is the report process alone),
// release, not pinned, the same machine under a load of 4-6 with a build running, one iteration
// per run:
//   first capture, before hashing the event id once, the direct timestamp writer and one pid
//   per batch:                 984, 1068, 1458 ms (goal: under 1.5 s)
//   after:                     912, 1210, 1347, 1940 ms; the spread is the one syncfs's, the
//                              CPU cut is too small to show in wall time here
// On a quiet machine (load 2-4, nothing else running), release, not pinned, three runs:
//   first capture:  715, 1037, 1323 ms (goal: under 1.5 s, met)
//   later hook:     418-611 ms here, where the first capture's detached upload still runs beside
//                   it; 0.26-0.54 s run alone by hand (0.23-0.45 s of user CPU: reading and
//                   assembling the 50 MB transcript, a fifth of it in the allocator). Goal 250 ms:
//                   missed; builds of the previous state of the capture measure the same.
// Where the later hook's time went (release, not pinned, the same 50 MB transcript and watermark
// for every build, whole processes run in turn A B A B ...):
//   no slowdown in the code: a build of the commit that recorded 148-158 ms above and a build of
//   the state before the cut below spend the same CPU (medians 0.39 and 0.40 s, ratio 0.98 over
//   15 pairs, load about 20). The rise came from the machine's load and from this benchmark:
//   chosen alone (--benchmark_filter=Later), its first run is the first capture, whose upload of
//   1,960 records ran beside the timed runs; they now start once it has ended.
//   the cut: turns the watermark lists are read without their tool values; the assembly's ids
//   sit in a few blocks and its tables in one arena; streamed copies of a call are filled in
//   place; tool inputs move into their calls; digests reuse a context; ids are formatted in place.
//   Before and after, medians of 20 pairs each run (the first three rows before the arena and
//   the tool inputs were left out):
//     load 4-5:    CPU 0.274 -> 0.214 s (ratio 0.73), wall 0.275 -> 0.215 s
//     load 10-14:  CPU 0.321 -> 0.206 s (ratio 0.64), wall 0.354 -> 0.245 s (with the arena)
//     load 10-12:  CPU 0.394 -> 0.258 s (ratio 0.65), wall 0.397 -> 0.260 s (with the arena)
//     load 4:      CPU 0.246 -> 0.156 s (ratio 0.64), wall 0.246 -> 0.157 s, peak 43.6 -> 23.2 MiB
//   BM_LaterHook, this benchmark before and after, run in turn:
//     load 4, without the arena:  before 307, 311, 342 ms; after 192, 211, 252 ms
//     load 7-11, with the arena:  before 382, 382, 385 ms; after 231, 242, 242 ms
//     load 5-8, everything:       before 241, 256, 286 ms; after 147, 149, 159 ms (goal: under 250 ms)
//   What is left is mostly the JSON parse of every line (a quarter of the CPU; a line that is not
//   valid JSON still changes the turns, so every line is parsed whole), the kernel's copy of the
//   file, page faults of the growing heap, and a SHA-1 per model call for its id.
// Merged with the import's changes, on a quiet machine (load 1-3, nothing else running), one run:
//   first capture 468 ms (goal 1.5 s), later hook 143 ms (goal 250 ms), cat 7.6 ms; with each
//   record's write-back started as it is written: 477 ms, 148 ms, 8.2 ms.

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"
#include "claude_gen.hpp"
#include "claude_hook_state.hpp"
#include "support/bench_main.hpp"

namespace fs = std::filesystem;

namespace {

// Generated transcripts are large: the folder goes when the run ends.
fs::path bench_dir() { return fs::temp_directory_path() / ("torvel-bench-report-" + std::to_string(::getpid())); }

struct Setup {
  fs::path dir;
  fs::path state;
  fs::path transcript;
  fs::path payload;
};

const Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.dir = bench_dir();
    s.state = s.dir / "state";
    bench_claude::install_claude(s.state);

    std::string text;
    bench_claude::generate(text, 50u << 20, "bench-session");
    s.transcript = s.dir / "bench-session.jsonl";
    torvel::base::write_file(s.transcript, text);
    s.payload = s.dir / "payload.json";
    torvel::base::write_file(s.payload, R"({"session_id":"bench-session","transcript_path":")" + s.transcript.string() +
                                            R"(","hook_event_name":"Stop"})");
    return s;
  }();
  return s;
}

torvel::base::RunResult run_report() {
  const Setup& s = setup();
  return torvel::base::run_process(
      {"/bin/sh", {"-c", "exec \"$0\" agents report --agent claude < \"$1\"", TORVEL_EXE, s.payload.string()}});
}

void BM_FirstCapture(benchmark::State& state) {
  setup();  // generating the transcript is not the capture: keep it out of the timed loop
  for (auto _ : state) {
    auto r = run_report();
    if (!r.status.success()) state.SkipWithError(r.stderr_text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(setup().transcript) * state.iterations()));
}

void BM_LaterHook(benchmark::State& state) {
  run_report();  // everything is in the watermark from here on
  // When that run was the first capture, the upload it started (adopted by this process) works
  // through every record it queued: the later hooks are timed once it has ended, not beside it.
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  for (auto _ : state) {
    auto r = run_report();
    if (!r.status.success()) state.SkipWithError(r.stderr_text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(setup().transcript) * state.iterations()));
}

void BM_Cat(benchmark::State& state) {
  torvel::base::Command cat{"/bin/sh", {"-c", "cat \"$0\" > /dev/null", setup().transcript.string()}};
  for (auto _ : state) torvel::base::run_process(cat);
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(setup().transcript) * state.iterations()));
}

}  // namespace

BENCHMARK(BM_FirstCapture)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterHook)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return torvel::bench::run_benchmarks(argc, argv, bench_dir()); }
