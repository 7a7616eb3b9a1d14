// Wall time of the whole `agents report --agent claude` process on the transcript of a real
// `claude -p "say hi"` run as its Stop hook found it (tests/fixtures/claude/say-hi-at-stop.jsonl:
// 26 lines, 142 kB, a "last-prompt" line naming a line written later), side by side with
// `cat FILE > /dev/null`. Claude Code waits for its Stop hooks before it ends the turn, so this
// is time the user waits: the first hook of the turn (the turn queued, the upload started) and a
// later one (the turn already in the watermark). Goal: under 50 ms. Also the first Stop of the
// last turn of a long session (the 50 MiB transcript of claude_report, its other 1,959 turns in
// the watermark).
//
// Recorded (release, not pinned, a shared 8-core machine under a load of 23-28; one run):
//   later Stop (turn in the watermark):  17.0 ms wall (goal: under 50 ms; before the fix the
//                                        wait ran its full 3 s)
//   cat FILE > /dev/null:                 9.7 ms wall
// Recorded (release, not pinned, same machine under a load of 11-15; three runs):
//   first Stop (turn queued):            21.9-35.3 ms wall (goal: under 50 ms)
//   first Stop, 50 MiB transcript:       327-344 ms wall (one turn queued; claude_report's later
//                                        hook on the same file, nothing queued: 148-158 ms)
//   later Stop:                          8.4-12.3 ms wall
//   cat FILE > /dev/null:                2.2-2.6 ms wall

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"
#include "claude_gen.hpp"
#include "claude_hook_state.hpp"
#include "coding_agents/agents/claude/claude.hpp"
#include "coding_agents/capture/state_dir.hpp"
#include "coding_agents/capture/watermark.hpp"
#include "support/bench_main.hpp"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() { return fs::temp_directory_path() / ("torvel-bench-stop-" + std::to_string(::getpid())); }

struct Setup {
  fs::path state;
  fs::path transcript;
  fs::path long_transcript;
  std::vector<std::string> long_turns;  // its turn ids, in order
};

const Setup& setup() {
  static Setup s = [] {
    Setup s;
    const fs::path dir = bench_dir();
    s.state = dir / "state";
    bench_claude::install_claude(s.state);
    s.transcript = dir / "say-hi.jsonl";
    fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude/say-hi-at-stop.jsonl", s.transcript);

    std::string text;
    bench_claude::generate(text, 50u << 20, "bench-session");
    s.long_transcript = dir / "bench-session.jsonl";
    torvel::base::write_file(s.long_transcript, text);
    namespace claude = torvel::coding_agents::agents::claude;
    for (const auto& turn :
         claude::read_claude_transcript({"bench-session", s.long_transcript.string(), std::nullopt, std::nullopt}).turns) {
      s.long_turns.push_back(turn.id);
    }
    return s;
  }();
  return s;
}

// A Stop payload for `session` (each session has its own watermark) in a file of its own.
fs::path payload_for(const std::string& session, const fs::path& transcript = setup().transcript) {
  const fs::path path = bench_dir() / ("payload-" + session + ".json");
  torvel::base::write_file(path, R"({"session_id":")" + session + R"(","transcript_path":")" + transcript.string() +
                                     R"(","hook_event_name":"Stop","stop_hook_active":false})");
  return path;
}

torvel::base::RunResult run_report(const fs::path& payload) {
  return torvel::base::run_process(
      {"/bin/sh", {"-c", "exec \"$0\" agents report --agent claude < \"$1\"", TORVEL_EXE, payload.string()}});
}

bool queued_one_turn(benchmark::State& state, const torvel::base::RunResult& r) {
  if (r.status.success() && r.stdout_text.find("queued 1 completed turn(s)") != std::string::npos) return true;
  state.SkipWithError(
      ("no turn queued (exit code " + std::to_string(r.status.code) + "): " + r.stderr_text + r.stdout_text).c_str());
  return false;
}

// Every run gets a session of its own. The library calls this function several times, so the
// count lives across calls: a session met again has its turn in the watermark already, and the
// hook then queues nothing and prints nothing.
void BM_FirstStop(benchmark::State& state) {
  setup();
  static std::size_t sessions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path payload = payload_for("first-" + std::to_string(sessions++));
    state.ResumeTiming();
    if (!queued_one_turn(state, run_report(payload))) break;
  }
}

// The first Stop of the last turn of a long session: the 50 MiB transcript of claude_report
// (1,960 turns) whose earlier turns are all in the watermark, so that one turn is queued.
void BM_FirstStopLong(benchmark::State& state) {
  const Setup& s = setup();
  static std::size_t sessions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = "long-" + std::to_string(sessions++);
    namespace ca = torvel::coding_agents;
    ca::record_captured_turns(ca::watermark_paths(ca::coding_agents_state_dir(), "claude", session).watermark,
                              {s.long_turns.begin(), s.long_turns.end() - 1});
    const fs::path payload = payload_for(session, s.long_transcript);
    state.ResumeTiming();
    if (!queued_one_turn(state, run_report(payload))) break;
  }
  state.counters["turns"] = static_cast<double>(s.long_turns.size());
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
BENCHMARK(BM_FirstStopLong)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterStop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return torvel::bench::run_benchmarks(argc, argv, bench_dir()); }
