#pragma once
// Removes delivered records on several threads at once. Freeing a file can wait on the disk for
// milliseconds; one after the other, the removals took longer than sending the batches.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace torvel::coding_agents {

class RecordRemover {
 public:
  explicit RecordRemover(std::size_t threads = 4);
  RecordRemover(const RecordRemover&) = delete;
  RecordRemover& operator=(const RecordRemover&) = delete;
  // Waits for the removals handed over; their failures are dropped.
  ~RecordRemover();

  void remove(std::filesystem::path path);
  // Waits until every file handed over is removed; throws the first failure ("failed to
  // remove {path}"), also a file already gone.
  void finish();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::filesystem::path> todo_;
  std::size_t busy_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace torvel::coding_agents
