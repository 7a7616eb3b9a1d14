#include "coding_agents/upload/record_remover.hpp"

#include "base/files.hpp"

namespace torvel::coding_agents {

RecordRemover::RecordRemover(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

RecordRemover::~RecordRemover() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void RecordRemover::remove(std::filesystem::path path) {
  {
    std::lock_guard lock(mu_);
    todo_.push_back(std::move(path));
  }
  wake_.notify_one();
}

void RecordRemover::finish() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return todo_.empty() && busy_ == 0; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void RecordRemover::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !todo_.empty(); });
    if (todo_.empty()) return;  // stopping, and everything handed over is done
    std::filesystem::path path = std::move(todo_.front());
    todo_.pop_front();
    ++busy_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      base::remove_file(path);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    --busy_;
    if (failed && !failure_) failure_ = failed;
    if (todo_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace torvel::coding_agents
