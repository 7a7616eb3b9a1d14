// The installed report script's own cost on a Stop hook, beside the cheapest hook there is
// (`bash -c 'cat >/dev/null'`) on the same payload. The script runs a stand-in executable that
// exits at once, so only the script's own work is measured; what `agents report` itself costs is
// measured by the capture benchmarks. Goal: within 5 ms of the bare hook.
//
// Recorded (the same two commands timed from outside, 60 runs each in turn, pinned to one core
// of a shared 8-core machine under a load of about 30):
//   bare hook:      wall 7 ms min, 16 ms median; cpu 8 ms median
//   report script:  wall 13 ms min, 32 ms median; cpu 15 ms median
//   difference:     about 6 ms at the minimum, 7 ms of cpu: the script's own process starts (the
//                   payload read, mkdir, the pipe into the executable, the background job)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "coding_agents/integration/hook_files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

const torvel::test::TempDir& work() {
  static torvel::test::TempDir dir;
  return dir;
}

std::string payload_file() {
  const auto path = work() / "stop.json";
  torvel::base::write_file(path, R"({"session_id":"8f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f","transcript_path":")" +
                                     (work() / "t.jsonl").string() +
                                     R"(","cwd":"/home/me/project","hook_event_name":"Stop","stop_hook_active":false})");
  return path.string();
}

std::string script_file() {
  const auto path = work() / "torvel-session-report.sh";
  torvel::base::write_file(path, torvel::coding_agents::session_report_script_text("claude", 4, work() / "state",
                                                                                   "/bin/true"));
  return path.string();
}

void run_hook(benchmark::State& state, const std::vector<std::string>& argv) {
  const std::string payload = payload_file();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, payload.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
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

void BM_BareHook(benchmark::State& state) { run_hook(state, {"/bin/bash", "-c", "cat >/dev/null"}); }
// The script leaves a background job behind for its later looks; it sleeps and is not waited for.
void BM_ReportScript(benchmark::State& state) { run_hook(state, {"/bin/bash", script_file()}); }

}  // namespace

BENCHMARK(BM_BareHook)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);
BENCHMARK(BM_ReportScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);
BENCHMARK_MAIN();
