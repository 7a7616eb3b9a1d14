#include "base/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

using namespace torvel::base;

namespace {

// A child that runs `sleep` until it is killed; returns once it has started `sleep`.
pid_t start_sleeper() {
  int exec_seen[2];
  if (::pipe2(exec_seen, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte;
  while (::read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
  }  // end of file: the exec closed the child's end
  ::close(exec_seen[0]);
  return pid;
}

bool has_child(pid_t parent, pid_t pid, const std::string& name) {
  const auto children = child_processes(parent);
  return std::any_of(children.begin(), children.end(),
                     [&](const ChildProcess& c) { return c.pid == pid && c.name == name; });
}

}  // namespace

TEST(ProcessTree, ChildrenByNameAndTheirEndWithoutReaping) {
  const pid_t sleeper = start_sleeper();
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(has_child(::getpid(), sleeper, "sleep"));
  EXPECT_TRUE(child_processes(sleeper).empty());

  EXPECT_FALSE(wait_for_process_end(sleeper, std::chrono::steady_clock::now()));  // still running
  ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(wait_for_process_end(sleeper, std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  // Ended, not reaped: the zombie is still this process's child, for it to reap.
  EXPECT_TRUE(has_child(::getpid(), sleeper, "sleep"));
  EXPECT_EQ(::waitpid(sleeper, nullptr, 0), sleeper);
  EXPECT_TRUE(wait_for_process_end(sleeper, std::chrono::steady_clock::now()));  // gone altogether
}
