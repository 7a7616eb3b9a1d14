// A Claude Code Stop hook that queues one small turn while another program writes a large file on
// the same file system (a loop of `dd if=/dev/zero of=BIG bs=1M count=3000`), side by side with a
// plain write of 20 KB followed by a syncfs of that file system, and by an fsync of that file.
// Claude Code waits for its Stop hook, so a build or a download in the background must not stall
// the end of every turn. Each sample starts once at least 1 GB is dirty; the three are taken in
// turn, and the medians of one run are the counters. Goal: the hook at most a quarter of the
// syncfs. The folder is TMPDIR's (or /tmp): point it at the file system to measure.
//
// Recorded (release, an idle 8-core machine, /tmp on the root ext4 mounted with discard; 1 GB or
// more dirty at each sample; medians of 9 rounds of one run each, the two builds run in turn):
//   one syncfs a capture:             hook 1,260 ms, write + syncfs 1,033 ms, write + fsync 1.6 ms
//                                     (the hook 1.22 times the syncfs)
//   each file, then its folder:       hook    32 ms, write + syncfs 1,723 ms, write + fsync 1.7 ms
//                                     (the hook 0.019 times the syncfs; goal: at most 0.25)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "claude_hook_state.hpp"
#include "support/bench_main.hpp"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() { return fs::temp_directory_path() / ("torvel-bench-writeback-" + std::to_string(::getpid())); }

constexpr std::uint64_t kDirtyBytes = 1ull << 30;

std::uint64_t dirty_bytes() {
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    std::uint64_t kib = 0;
    in >> kib;
    if (key == "Dirty:") return kib * 1024;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// The other program: dd over and over into one file of the bench folder, in its own process group.
class Writer {
 public:
  explicit Writer(const fs::path& dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string of = "of=" + (dir / "BIG").string();
      const std::string loop = "while :; do dd if=/dev/zero " + of + " bs=1M count=3000 2>/dev/null; done";
      ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Writer() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Returns false when the writer did not make 1 GB dirty within a minute (a machine whose
// write-back keeps up): the sample would not be under the load this measures.
bool wait_for_dirty_data() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (dirty_bytes() < kDirtyBytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double millis_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void write_then(const fs::path& path, bool whole_file_system) {
  const std::string bytes(20 * 1024, 'x');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  if ((whole_file_system ? ::syncfs(fd) : ::fsync(fd)) != 0) std::abort();
  ::close(fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StopHookUnderWriteback(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const fs::path state_dir = dir / "state";
  bench_claude::install_claude(state_dir);
  const fs::path transcript = dir / "say-hi.jsonl";
  fs::copy_file(fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/claude/say-hi-at-stop.jsonl", transcript,
                fs::copy_options::overwrite_existing);
  std::vector<double> hook, syncfs, fsync;
  int sessions = 0;
  Writer writer(dir);
  for (auto _ : state) {
    for (int which = 0; which < 3; ++which) {
      if (!wait_for_dirty_data()) {
        state.SkipWithError("the writer did not make 1 GB dirty within a minute");
        return;
      }
      if (which == 0) {
        const fs::path payload = dir / "payload.json";
        torvel::base::write_file(payload, R"({"session_id":"s-)" + std::to_string(sessions++) +
                                              R"(","transcript_path":")" + transcript.string() +
                                              R"(","hook_event_name":"Stop","stop_hook_active":false})");
        torvel::base::RunResult r;
        hook.push_back(millis_of([&] {
          r = torvel::base::run_process(
              {"/bin/sh", {"-c", "exec \"$0\" agents report --agent claude < \"$1\"", TORVEL_EXE, payload.string()}});
        }));
        if (r.stdout_text.find("queued 1 completed turn(s)") == std::string::npos) {
          state.SkipWithError(("no turn queued: " + r.stderr_text + r.stdout_text).c_str());
          return;
        }
      } else {
        const bool whole = which == 1;
        (whole ? syncfs : fsync).push_back(millis_of([&] { write_then(dir / "plain", whole); }));
      }
    }
  }
  state.counters["hook_ms"] = median(hook);
  state.counters["write_syncfs_ms"] = median(syncfs);
  state.counters["write_fsync_ms"] = median(fsync);
  state.counters["hook_per_syncfs"] = median(hook) / median(syncfs);
}

}  // namespace

BENCHMARK(BM_StopHookUnderWriteback)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return torvel::bench::run_benchmarks(argc, argv, bench_dir()); }
