// Start-to-exit time of a console mode that fails fast, beside /bin/true in the same run.
// The coding agents start the executable on every hook, so its start-up cost is what they pay.
//
// Recorded (release, pinned to one core with taskset, a shared 8-core machine under a load of
// 2-5; three runs, at least 1 s of launches each):
//   /bin/true:                         0.39-0.42 ms start to exit
//   agents report --agent Nobody:      2.04-2.78 ms start to exit (exit status 1)
//   difference:                        1.6-2.4 ms, under the goal of 3 ms more than /bin/true
// The executable links no GUI library (ldd lists none); the desktop shell is loaded only in
// desktop mode.
//
// With the crash handlers (the build with a crash-report endpoint; run with a HOME whose
// desktop.json does not switch reports off): six system calls more (an alternate stack and five
// signal actions), no thread, no library loaded. Recorded (release, pinned to one core, the same
// machine under a load of 14-30, so every figure above was 2-3x slower that day):
//   this program, 3 runs:              with 5.2-7.8 ms, without 5.0-7.9 ms (noise decides the order)
//   paired runs, 3 x 100 pairs:        with / without median 0.998, 1.005, 1.007 of about 6.5 ms,
//                                      so +0.05 ms at most, under the goal of +0.2 ms

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

void run_once(benchmark::State& state, const std::vector<const char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_BinTrue(benchmark::State& state) { run_once(state, {"/bin/true"}); }
void BM_ConsoleModeUnknownAgent(benchmark::State& state) {
  run_once(state, {TORVEL_EXE, "agents", "report", "--agent", "Nobody"});
}
// The same mode of the build that carries a crash-report endpoint: the crash handlers installed.
void BM_ConsoleModeWithCrashHandlers(benchmark::State& state) {
  run_once(state, {TORVEL_CRASH_TEST_EXE, "agents", "report", "--agent", "Nobody"});
}

}  // namespace

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConsoleModeUnknownAgent)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConsoleModeWithCrashHandlers)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
