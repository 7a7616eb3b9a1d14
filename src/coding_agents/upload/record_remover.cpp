#include "coding_agents/upload/record_remover.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"

namespace torvel::coding_agents {

namespace {

// At most this many removals a thread takes at once.
constexpr std::size_t kTakeAtOnce = 16;
// Removal threads when none is asked for: on an ext4 mounted with online discard a removal
// waits 1-5 ms, most of it for the disk, and removals made at once share the wait. Once delivery
// kept pace with the captures, eight fell behind it by a thousand records or more; 32 keep
// closest to it, the disk's own pace being the limit.
constexpr std::size_t kDefaultThreads = 32;
// Threads that join them at the end, to remove what is left.
constexpr std::size_t kMaxDrainers = 24;

}  // namespace

RecordRemover::RecordRemover(std::size_t threads) : thread_count_(threads == 0 ? kDefaultThreads : threads) {}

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
    std::filesystem::path dir = path.parent_path();
    auto& folder = folders_[dir];
    if (!folder) {
      auto opened = std::make_shared<Folder>();
      opened->fd.reset(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder = std::move(opened);
    }
    handed_over_.insert(path.native());
    todo_.push_back(Removal{folder, std::move(path)});
    // One more thread while the removals waiting outnumber them: a pass that delivers a turn or
    // two starts one, a long import all of them.
    if (threads_.size() < thread_count_ && todo_.size() > threads_.size()) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          // No thread to be had: this caller removes what it hands over.
          Removal r = std::move(todo_.back());
          todo_.pop_back();
          try {
            remove_now(r);
          } catch (...) {
            if (!failure_) failure_ = std::current_exception();
          }
          return;
        }
      }
    }
  }
  wake_.notify_one();
}

bool RecordRemover::handed_over(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  return handed_over_.contains(path.native());
}

void RecordRemover::check() {
  std::lock_guard lock(mu_);
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void RecordRemover::finish() {
  std::unique_lock lock(mu_);
  // What is left when the sending is done is all there is to wait for: the waits of many more
  // removals at once overlap, so more threads take it.
  const std::size_t extra = std::min(kMaxDrainers, todo_.size() / kTakeAtOnce);
  std::vector<std::thread> drainers;
  for (std::size_t i = 0; i < extra; ++i) {
    try {
      drainers.emplace_back([this] { drain(); });
    } catch (const std::system_error&) {
      break;  // the threads there are get through it
    }
  }
  idle_.wait(lock, [&] { return todo_.empty() && busy_ == 0; });
  lock.unlock();
  for (auto& t : drainers) t.join();
  lock.lock();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void RecordRemover::remove_now(const Removal& r) {
  const int fd = r.folder ? r.folder->fd.get() : -1;
  const int rc = fd >= 0 ? ::unlinkat(fd, r.path.filename().c_str(), 0) : ::unlink(r.path.c_str());
  if (rc != 0) throw base::file_error(base::FileAction::kRemove, r.path, errno);
}

void RecordRemover::work() { take_until(false); }

void RecordRemover::drain() { take_until(true); }

void RecordRemover::take_until(bool emptied) {
  std::vector<Removal> taken;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!emptied) wake_.wait(lock, [&] { return stop_ || !todo_.empty(); });
    if (todo_.empty()) return;  // stopping, and everything handed over is done; or drained
    // A share of what waits, so that every thread has some while there is enough.
    const std::size_t n = std::clamp<std::size_t>(todo_.size() / thread_count_, 1, kTakeAtOnce);
    for (std::size_t i = 0; i < n; ++i) {
      taken.push_back(std::move(todo_.front()));
      todo_.pop_front();
    }
    ++busy_;
    lock.unlock();
    std::exception_ptr failed;
    for (const Removal& r : taken) {
      try {
        remove_now(r);
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
    taken.clear();
    lock.lock();
    --busy_;
    if (failed && !failure_) failure_ = failed;
    if (todo_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace torvel::coding_agents
