/*
 * Answers two questions about processes it need not have started. Children are found by scanning
 * the numeric entries of /proc and comparing the parent pid in each stat text; the end of a
 * process is awaited by polling a pidfd, which becomes readable at exit and leaves the zombie for
 * its parent.
 */
#include "base/process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

namespace torvel::base {
namespace {

// The file's text; empty when it cannot be read, as when the process ended after it was listed.
std::string read_stat(const std::filesystem::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<ChildProcess> child_processes(pid_t parent) {
  std::vector<ChildProcess> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_stat(entry.path() / "stat");
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const std::size_t open = stat.find('(');
    // The last ")" closes the name. From "42 (a) b) S 7" this takes "a) b" as the name, then reads
    // state S and parent 7.
    const std::size_t close = stat.rfind(')');
    // Also skips the empty text of a process that vanished during the scan.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent)
      out.push_back({static_cast<pid_t>(std::stol(pid)), stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

bool wait_for_process_end(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  bool ended = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A passed deadline is clamped to 0, which checks once without waiting; a negative timeout
    // would block without limit.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    ended = n > 0;
    break;
  }
  ::close(fd);
  return ended;
}

}  // namespace torvel::base
