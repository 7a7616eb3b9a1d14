#pragma once
// Removes delivered records in the background, off the sending path. Freeing a file's blocks can
// wait on the disk for a millisecond or more (online discard); the waits of removals made at once
// overlap, so several threads take them, each a few at a time, relative to their folder's open
// descriptor. A record removed late is sent again after a crash and answered "duplicate".

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/unique_fd.hpp"

namespace torvel::coding_agents {

class RecordRemover {
 public:
  // Threads start as removals wait, up to `threads`; 0 threads: as many as the waits of a disk
  // that frees blocks slowly need.
  explicit RecordRemover(std::size_t threads = 0);
  RecordRemover(const RecordRemover&) = delete;
  RecordRemover& operator=(const RecordRemover&) = delete;
  // Waits for the removals handed over; their failures are dropped.
  ~RecordRemover();

  void remove(std::filesystem::path path);
  // Whether `path` was handed over, removed by now or not.
  bool handed_over(const std::filesystem::path& path);
  // Throws the first failure so far without waiting.
  void check();
  // Waits until every file handed over is removed; throws the first failure ("failed to
  // remove {path}"), also a file already gone.
  void finish();

 private:
  struct Folder {
    base::UniqueFd fd;  // none: the removals go by path
  };
  struct Removal {
    std::shared_ptr<const Folder> folder;
    std::filesystem::path path;
  };

  void work();
  // Takes removals until none is left, without waiting for more.
  void drain();
  void take_until(bool emptied);
  static void remove_now(const Removal& r);

  std::size_t thread_count_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::filesystem::path, std::shared_ptr<const Folder>> folders_;
  std::deque<Removal> todo_;
  std::unordered_set<std::string> handed_over_;
  std::size_t busy_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace torvel::coding_agents
