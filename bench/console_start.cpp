// Start-to-exit time of a console mode that fails fast, beside /bin/true in the same run.
// The coding agents start the executable on every hook, so its start-up cost is what they pay.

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

}  // namespace

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConsoleModeUnknownAgent)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
