// Removing an app data folder of 200,000 small files (a big queue, in 200 folders of 1,000) the
// way the uninstall does (base::remove_tree: openat/unlinkat, links never followed), beside
// `rm -rf` of an identical copy in the same run. Each iteration builds its trees untimed.
// Goal: within 1.5x of `rm -rf`. Release build: cmake --preset release && cmake --build --preset
// release --target bench_data_removal; run build/release/bench/bench_data_removal.
//
// Recorded (release, ext4 on a shared 8-core VM): under a load of 7, three trees each way, one way
// after the other: remove_tree 2669 ms, rm -rf 2688 ms a tree (0.99x). Under a load of 10-15 (other
// builds on the same disk) one run gave remove_tree 50 s of wall time for 5.4 s of CPU beside rm -rf
// 4.8 s: time spent waiting on the disk, which is why the two now take turns inside one iteration.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/tree_removal.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 1000;

// Both trees folder by folder in turn, so that neither is colder in the page cache than the other.
void make_trees(const fs::path& a, const fs::path& b) {
  const std::string body = R"({"event":"turn","tokens":123})";
  for (int d = 0; d < kFolders; ++d) {
    for (const fs::path& root : {a, b}) {
      const fs::path dir = root / "queue" / ("dest-" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string path = (dir / (std::to_string(f) + ".json")).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, body.data(), body.size()) < 0) std::abort();
        ::close(fd);
      }
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double time_rm_rf(const fs::path& root) {
  const std::string path = root.string();
  const char* argv[] = {"/bin/rm", "-rf", path.c_str(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds_since(start);
}

double time_remove_tree(const fs::path& root) {
  const auto start = std::chrono::steady_clock::now();
  torvel::base::remove_tree(root);
  return seconds_since(start);
}

// Each iteration builds two identical trees, then removes one each way, taking turns at going
// first so that the disk's state favours neither. The iteration time is ours; `rm_rf_s` is the
// reference's total and `ratio` ours over the reference.
void BM_RemoveTreeBesideRmRf(benchmark::State& state) {
  torvel::test::TempDir tmp;
  double ours = 0, reference = 0;
  bool ours_first = true;
  for (auto _ : state) {
    const fs::path a = tmp / "com.torvel.oss", b = tmp / "copy";
    make_trees(a, b);
    double t = 0;
    if (ours_first) {
      t = time_remove_tree(a);
      reference += time_rm_rf(b);
    } else {
      reference += time_rm_rf(b);
      t = time_remove_tree(a);
    }
    ours += t;
    ours_first = !ours_first;
    state.SetIterationTime(t);
  }
  state.counters["rm_rf_s"] = reference;
  state.counters["ours_s"] = ours;
  state.counters["ratio"] = ours / reference;
}

}  // namespace

BENCHMARK(BM_RemoveTreeBesideRmRf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_MAIN();
