#pragma once
// The processes another process started, as /proc shows them, and waiting for one to end
// without reaping it (its parent may be someone else, or reap it itself).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace torvel::base {

struct ChildProcess {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (at most 15 characters of the program's name)
};

// The processes whose parent is `parent`, zombies included.
std::vector<ChildProcess> child_processes(pid_t parent);

// Waits until `pid` has ended (a zombie counts as ended), at most until `deadline`; true when it
// has, or when no such process is left.
bool wait_for_process_end(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace torvel::base
