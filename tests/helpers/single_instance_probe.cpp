// Runs the single-instance guard for tests: single_instance_probe <dir> [args...].
// The running instance prints "primary", then one line per later launch ("launch a|b|c @ cwd")
// and ends after a launch whose first argument is "stop". A later launch prints "handed".

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/error.hpp"
#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
  using torvel::platform::LaunchRequest;
  if (argc < 2) return 2;
  LaunchRequest self;
  for (int i = 2; i < argc; ++i) self.args.emplace_back(argv[i]);
  char cwd[4096];
  self.cwd = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";

  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  // Launches can reach the callback as soon as the guard listens: they wait until "primary" is out.
  std::mutex out;
  std::unique_lock announcing(out);
  try {
    auto guard = torvel::platform::SingleInstanceGuard::acquire(argv[1], "probe", self, [&](LaunchRequest r) {
      std::lock_guard printing(out);
      std::string line = "launch ";
      for (std::size_t i = 0; i < r.args.size(); ++i) line += (i ? "|" : "") + r.args[i];
      std::printf("%s @ %s\n", line.c_str(), r.cwd.c_str());
      std::fflush(stdout);
      if (!r.args.empty() && r.args[0] == "stop") {
        std::lock_guard lock(m);
        stop = true;
        cv.notify_all();
      }
    });
    if (!guard) {
      std::printf("handed\n");
      return 0;
    }
    std::printf("primary\n");
    std::fflush(stdout);
    announcing.unlock();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stop; });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe: %s\n", torvel::base::format_exception(e).c_str());
    return 1;
  }
  return 0;
}
