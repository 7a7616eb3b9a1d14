#pragma once
// Processes that the programs a test or benchmark runs leave behind. An `agents report` starts
// `agents sync` detached and returns; that sync outlives the report and keeps working in the
// state folder, so a lock file or a record comes back after the folder was removed. While an
// `AdoptedProcesses` lives, such processes become children of this process, to be waited for.

#include <chrono>

namespace torvel::test {

class AdoptedProcesses {
 public:
  AdoptedProcesses();
  // Waits as `wait` does. Declare it after the folders the processes work in, so that it goes,
  // and waits, first.
  ~AdoptedProcesses();
  AdoptedProcesses(const AdoptedProcesses&) = delete;
  AdoptedProcesses& operator=(const AdoptedProcesses&) = delete;

  // Waits until every child of this process has ended, and reaps it. One still running after
  // `limit` is killed; false when one had to be.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
};

}  // namespace torvel::test
