/*
 * Marks this process as a subreaper, so that orphaned descendants are reparented to it, then lists
 * and reaps its children until none is left.
 */
#include "support/adopted_processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/process_tree.hpp"

namespace torvel::test {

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
  // One deadline serves all the children: if the first takes 50 of 60 seconds, the next has 10
  // left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all_ended = true;
  const pid_t self = ::getpid();
  // Listed again after each round, because a child that ends may hand its own children over to
  // this process.
  for (auto children = base::child_processes(self); !children.empty(); children = base::child_processes(self)) {
    for (const auto& [pid, name] : children) {
      if (!base::wait_for_process_end(pid, deadline)) {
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
