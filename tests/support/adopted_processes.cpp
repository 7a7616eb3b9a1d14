#include "support/adopted_processes.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace torvel::test {

namespace {

// The children of this process, zombies included: the processes whose parent it is.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Waits for `pid` to end, at most until `deadline`; false when it is still running then.
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already reaped
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    ended = n > 0;
    break;
  }
  ::close(fd);
  return ended;
}

}  // namespace

AdoptedProcesses::AdoptedProcesses() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot adopt the processes children leave behind");
  }
}

AdoptedProcesses::~AdoptedProcesses() {
  wait();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

bool AdoptedProcesses::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all_ended = true;
  for (std::vector<pid_t> pids = children(); !pids.empty(); pids = children()) {
    for (pid_t pid : pids) {
      if (!wait_for_exit(pid, deadline)) {
        all_ended = false;
        ::kill(pid, SIGKILL);
      }
      pid_t got;
      do {
        got = ::waitpid(pid, nullptr, 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return all_ended;  // not ours to reap after all: nothing more to wait for
    }
  }
  return all_ended;
}

}  // namespace torvel::test
