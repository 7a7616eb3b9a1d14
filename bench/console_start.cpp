// Start-to-exit time of the console modes the coding agents start on every hook, beside /bin/true
// in the same run: a mode that fails fast (`agents report --agent Nobody`) and a Codex PostToolUse
// that starts a new turn. Each run also counts the child's CPU time and minor page faults
// (`cpu_ms`, `faults`, per run), so the figures do not need perf.
//
// Run: build/release/bench/bench_console_start [--benchmark_repetitions=3]
// Goals: Nobody within 2 times /bin/true's wall time; the PostToolUse within 3 ms of it.
//
// Recorded (release, the shared 8-core machine under a load of 25-27, two runs each, 1 s of
// launches per figure; wall / child CPU per run):
//                                   before                          after
//   /bin/true                       2.4-3.8 ms / 0.57-0.77 ms       (the same)
//   agents report --agent Nobody    8.5-10.4 ms / 3.9-4.1 ms        5.9-7.8 ms / 1.9-2.1 ms
//   Codex PostToolUse, new turn     13.9-46 ms / 6.0-6.4 ms         11.0-11.8 ms / 2.9 ms
//   page faults (Nobody)            368-376                         265-270 (/bin/true: 48)
// Before: libsimdjson, ICU (uc, data), SQLite and toml++ mapped at every start, with the shared
// C++ runtime and libgcc_s they need; the first SHA-256 loaded OpenSSL's configuration and
// providers. After: only libc and libm at start; simdjson and ICU are loaded by the modes that
// call them, SQLite and toml++ are linked in, one-shot SHA-256 is libsodium's.
// Measured and left: a non-PIE link halves the page faults (141) and saves about 0.5 ms of CPU,
// but gives up address randomisation of the executable; packed relative relocations change
// neither figure. The PostToolUse's remaining wall time is mostly its fsync and rename.
//
// Then OpenSSL and libm loaded on first use as well (OpenSSL linked in was 340 KB of pointer
// tables relocated at each start, 18,500 of the 27,460 relative relocations), SHA-1 of event ids
// computed in-house, no <iostream> (its set-up of the standard streams built the C++ locale at
// each start), the crash breadcrumbs zeroed at load rather than by code, and an unknown agent told
// without an exception (the first throw of a process walks the unwind tables). The old and new
// executable swapped under the same benchmark in turn, load 2-6 (wall, CPU per run, faults):
//                                   before                          after
//   /bin/true                       0.42-0.47 ms                    0.43-0.50 ms
//   agents report --agent Nobody    1.01-1.22 ms / 0.97-1.17 ms     0.73-0.75 ms / 0.68-0.70 ms
//                                   2.4-2.6 x /bin/true, 263        1.5-1.75 x /bin/true, 119
//   Codex PostToolUse, new turn     1.64-1.72 ms / 1.37-1.42 ms     1.24-1.30 ms / 0.93-0.99 ms
//                                   278 faults                      139 faults
// Left: the thread the application context is built on (about 0.09 ms: the start-up order asks
// for it) and 8,960 relative relocations, most of them vtables and the C++ runtime's tables.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "coding_agents/agents/codex/pending_turn_store.hpp"
#include "coding_agents/capture/integration_state.hpp"
#include "support/bench_main.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  return fs::temp_directory_path() / ("torvel-bench-console-" + std::to_string(::getpid()));
}

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// Runs argv to its end once per iteration, stdin from `input`, stdout and stderr to /dev/null.
// `between` runs outside the timing before each run. Returns how many runs exited other than 0.
int run_process(benchmark::State& state, const std::vector<std::string>& argv, const char* input = "/dev/null",
                 const std::function<void()>& between = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double cpu = 0;
  double faults = 0;
  int failed = 0;
  for (auto _ : state) {
    if (between) {
      state.PauseTiming();
      between();
      state.ResumeTiming();
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    cpu += ms(usage.ru_utime) + ms(usage.ru_stime);
    faults += static_cast<double>(usage.ru_minflt);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
  return failed;
}

struct Setup {
  fs::path state, new_turn, pending;
};

// A home of its own with Codex bound to a server that refuses connections, and the payload of a
// PostToolUse that starts a turn.
const Setup& setup() {
  static Setup s = [] {
    Setup s;
    const fs::path dir = bench_dir();
    s.state = dir / "state";
    fs::create_directories(s.state);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("TORVEL_DESKTOP_STATE_DIR", s.state.c_str(), 1);
    torvel::coding_agents::IntegrationState state;
    torvel::coding_agents::AgentState codex;
    codex.agent_name = "codex on bench";
    codex.capture_content = true;
    codex.hook_version = 3;
    codex.binding = torvel::coding_agents::InstallationBinding{
        "bench", "http://127.0.0.1:9/", *torvel::base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e")};
    state.agents.emplace("codex", codex);
    torvel::coding_agents::write_integration_state(state);
    s.new_turn = dir / "new.json";
    torvel::base::write_file(s.new_turn,
                             R"({"session_id":"bench","turn_id":"new","hook_event_name":"PostToolUse","tool_use_id":"c1","tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":"a\nb\n"})");
    // Each run starts the same turn anew: its pending file goes before the run.
    s.pending = s.state / "events" / "codex" / (torvel::coding_agents::agents::pending_turn_key("bench", "new") + ".json");
    return s;
  }();
  return s;
}

void BM_BinTrue(benchmark::State& state) { run_process(state, {"/bin/true"}); }

void BM_ConsoleModeUnknownAgent(benchmark::State& state) {
  run_process(state, {TORVEL_EXE, "agents", "report", "--agent", "Nobody"});
}

// The same mode of the build that carries a crash-report endpoint: the crash handlers installed.
void BM_ConsoleModeWithCrashHandlers(benchmark::State& state) {
  run_process(state, {TORVEL_CRASH_TEST_EXE, "agents", "report", "--agent", "Nobody"});
}

void BM_CodexPostToolUseNewTurn(benchmark::State& state) {
  const Setup& s = setup();
  const int failed = run_process(state, {TORVEL_EXE, "agents", "report", "--agent", "codex"}, s.new_turn.c_str(), [&] {
    std::error_code ec;
    fs::remove(s.pending, ec);
  });
  if (failed > 0 || !fs::exists(s.pending)) state.SkipWithError("the PostToolUse failed or stored no pending turn");
}

}  // namespace

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ConsoleModeUnknownAgent)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ConsoleModeWithCrashHandlers)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CodexPostToolUseNewTurn)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) {
  return torvel::bench::run_benchmarks(argc, argv, bench_dir(), [] { setup(); });
}
