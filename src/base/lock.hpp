#pragma once
// Whole-file exclusive locks on lock files, taken with flock(2). flock locks belong to the open
// file description, so two threads of one process that each open the file exclude each other
// (fcntl record locks would not). The lock is released when the FileLock is destroyed.

#include <chrono>
#include <optional>
#include <utility>

#include "base/files.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"

namespace torvel::base {

class FileLock {
 public:
  // How often a contended lock is tried again.
  static constexpr std::chrono::milliseconds kRetryInterval{25};

  // Opens the lock file for reading and writing, creating it when missing and never truncating
  // it. Error: "failed to open {path}".
  static FileLock open(const Path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Waits as long as another holder has the lock. Error: "failed to lock {path}".
  void lock();
  // One try: false when another holder has the lock. Error: "failed to lock {path}".
  bool try_lock();
  // Tries now and every `interval` until `deadline`, with a last try at the deadline; false
  // when no try took the lock, whether it was taken or the try failed.
  bool try_lock_until(SteadyClock::time_point deadline, std::chrono::milliseconds interval = kRetryInterval,
                      const SteadyClock& clock = steady_clock(), Sleeper& sleeper = real_sleeper());
  // The same, giving up `limit` after the first try.
  bool try_lock_for(std::chrono::milliseconds limit, std::chrono::milliseconds interval = kRetryInterval,
                    const SteadyClock& clock = steady_clock(), Sleeper& sleeper = real_sleeper()) {
    return try_lock_until(clock.now() + limit, interval, clock, sleeper);
  }
  void unlock();
  // False once the lock file was removed or replaced since it was opened: a lock on a removed
  // file excludes no one who opens the path anew.
  bool is_current() const;

  bool locked() const { return locked_; }
  const Path& path() const { return path_; }

 private:
  FileLock(Path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  Path path_;
  UniqueFd fd_;
  bool locked_ = false;
};

// A lock held for a scope, which a thread may take again while it holds it: the inner taking
// waits for nothing and releases nothing (a second FileLock on the same file would wait for
// the first for ever). Other threads and processes wait as with FileLock::lock().
class ScopedFileLock {
 public:
  // Errors as FileLock::open and FileLock::lock.
  explicit ScopedFileLock(const Path& path);
  ~ScopedFileLock();
  ScopedFileLock(ScopedFileLock&& other) noexcept : lock_(std::move(other.lock_)) { other.lock_.reset(); }
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(ScopedFileLock&&) = delete;

  // FileLock::is_current of the lock this scope took; true when it took none (its outer holder
  // answers for it).
  bool is_current() const { return !lock_ || lock_->is_current(); }

 private:
  std::optional<FileLock> lock_;  // none when this thread already held it
};

}  // namespace torvel::base
