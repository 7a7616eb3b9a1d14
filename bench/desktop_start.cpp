// Desktop start: time from launch to the main window shown, and the resident memory of the
// desktop process (and with its web-engine helpers) once the front-end has loaded; beside the
// floor, the bare shell module showing a static page in one window. Runs on a private Xvfb.
//
// Recorded (release, Xvfb, a shared 8-core machine under a load of 10-20, 5 launches each; two runs):
//   shell module alone:   230-296 ms to its window, 150 MiB resident (443 MiB with WebKit helpers)
//   whole application:   710-1081 ms to the main window, 150-153 MiB resident (473-479 MiB with helpers)
// The application shows its window only once the front-end page has finished loading, which
// includes the loopback server's check of the active server; the floor shows a page at once.

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "gui/desktop/x_session.hpp"
#include "platform/shell_loader.hpp"
#include "support/fake_torvel_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kModule = fs::path(TORVEL_EXE).parent_path() / "torvel-desktop-shell.so";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool window_shown(torvel::test::XSession& x, int width) {
  for (const auto& w : x.client_windows())
    if (w.viewable && w.width == width) return true;
  return false;
}

// Resident kilobytes of `pid`, and of it with all its descendants.
std::pair<long, long> resident_kb(pid_t pid) {
  auto rss = [](pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  std::function<long(pid_t)> tree = [&](pid_t p) {
    long sum = rss(p);
    std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    for (pid_t c; children >> c;) sum += tree(c);
    return sum;
  };
  return {rss(pid), tree(pid)};
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

pid_t launch_app(const fs::path& home, const std::string& display) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0u, 0);
    const std::string h = home.string();
    std::vector<std::string> env = {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                    "XDG_DATA_HOME=" + h + "/.local/share", "XDG_CACHE_HOME=" + h + "/.cache",
                                    "XDG_RUNTIME_DIR=" + h, "DISPLAY=" + display, "PATH=/usr/bin:/bin",
                                    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "NO_AT_BRIDGE=1"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TORVEL_EXE), nullptr};
    ::execve(TORVEL_EXE, argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

bool usable(benchmark::State& state) {
  if (!torvel::test::XSession::find_xvfb()) {
    state.SkipWithError("Xvfb is not installed");
    return false;
  }
  if (!fs::exists(kModule)) {
    state.SkipWithError("the shell module was not built");
    return false;
  }
  return true;
}

// Times launches from their start to a visible window 1440 pixels wide, and sums the resident
// memory of each once its page has settled.
struct Launches {
  long app_kb = 0, total_kb = 0;
  int runs = 0;

  // False (and the benchmark stopped with `failure`) when the window did not show.
  bool measure(benchmark::State& state, torvel::test::XSession& x, pid_t pid, Clock::time_point start,
               const char* failure) {
    const bool shown = wait_until([&] { return window_shown(x, 1440); }, 30s);
    const auto elapsed = Clock::now() - start;
    if (!shown) {
      stop(pid);
      state.SkipWithError(failure);
      return false;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    std::this_thread::sleep_for(1s);  // let the page's scripts settle
    auto [a, t] = resident_kb(pid);
    app_kb += a;
    total_kb += t;
    ++runs;
    stop(pid);
    return true;
  }

  void report(benchmark::State& state) const {
    if (runs == 0) return;
    state.counters["rss_process_MiB"] = benchmark::Counter(app_kb / 1024.0 / runs);
    state.counters["rss_with_helpers_MiB"] = benchmark::Counter(total_kb / 1024.0 / runs);
  }
};

// The whole application: set-up, loopback server, the check of the active server (a fake one on
// loopback that answers at once), the embedded front-end, the reveal.
void BM_AppLaunchToMainWindow(benchmark::State& state) {
  if (!usable(state)) return;
  torvel::test::XSession x;
  torvel::testing::FakeTorvelServer server;
  server.set_handler("GET", "/health", [](const auto&) { return torvel::testing::FakeAnswer::text(200, "ok"); });
  server.set_handler("GET", "/api/me", [](const auto&) { return torvel::testing::FakeAnswer::json(401, "{}"); });
  Launches launches;
  for (auto _ : state) {
    torvel::test::TempDir home;
    fs::create_directories(home / ".config" / "com.torvel.oss");
    std::ofstream(home / ".config" / "com.torvel.oss" / "desktop.json")
        << R"({"servers": [")" << server.url() << R"("], "active": ")" << server.url() << R"(", "port": 0})";
    const auto start = Clock::now();
    pid_t pid = launch_app(home.path(), x.display());
    if (!launches.measure(state, x, pid, start, "the main window did not show")) break;
  }
  launches.report(state);
}

// The floor: the shell module alone, one visible window on a static page, in a child process.
void BM_ShellOnlyWindow(benchmark::State& state) {
  if (!usable(state)) return;
  torvel::test::XSession x;
  Launches launches;
  for (auto _ : state) {
    torvel::test::TempDir data;
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("DISPLAY", x.display().c_str(), 1);
      ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      try {
        auto shell = torvel::platform::load_shell(kModule, {"bench.shell", "Bench", data.path(), TORVEL_EXE, {}});
        torvel::platform::WindowOptions w;
        w.label = "main";
        w.url = "data:text/html,<h1>static</h1>";
        w.inner_size = {1440, 900};
        shell->create_window(w);
        ::_exit(shell->run([](torvel::platform::RunEvent&) {}));
      } catch (...) {
        ::_exit(1);
      }
    }
    if (!launches.measure(state, x, pid, start, "the window did not show")) break;
  }
  launches.report(state);
}

}  // namespace

BENCHMARK(BM_ShellOnlyWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppLaunchToMainWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
