/*
 * Takes exclusive flock locks on lock files, by waiting, by a single try or by polling up to a
 * deadline, and lets one thread nest scopes on the same path. A per-thread list of held paths
 * decides whether a ScopedFileLock takes the lock or merely joins an outer scope.
 */
#include "base/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace torvel::base {

FileLock FileLock::open(const Path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) throw file_error(FileAction::kOpen, path, errno);
  return FileLock(path, std::move(fd));
}

void FileLock::lock() {
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw file_error(FileAction::kLock, path_, errno);
  }
  locked_ = true;
}

bool FileLock::try_lock() {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw file_error(FileAction::kLock, path_, errno);
  }
  locked_ = true;
  return true;
}

bool FileLock::try_lock_until(SteadyClock::time_point deadline, std::chrono::milliseconds interval,
                              const SteadyClock& clock, Sleeper& sleeper) {
  for (;;) {
    // Any failed attempt is tried again until the deadline, not only a busy lock.
    try {
      if (try_lock()) return true;
    } catch (const Error&) {
    }
    auto now = clock.now();
    if (now >= deadline) return false;
    // The sleep is cut to the time left: with 10 ms to go and a 25 ms interval it lasts 10 ms, and
    // the last try follows.
    sleeper.sleep_for(std::min<std::chrono::nanoseconds>(interval, deadline - now));
  }
}

void FileLock::unlock() {
  if (!locked_) return;
  ::flock(fd_.get(), LOCK_UN);
  locked_ = false;
}

bool FileLock::is_current() const {
  struct stat held {}, named {};
  if (::fstat(fd_.get(), &held) != 0 || ::stat(path_.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

namespace {

std::vector<Path>& held_by_this_thread() {
  thread_local std::vector<Path> held;
  return held;
}

}  // namespace

ScopedFileLock::ScopedFileLock(const Path& path) {
  auto& held = held_by_this_thread();
  // Paths are compared as written, so nested scopes must spell the path the same way.
  if (std::find(held.begin(), held.end(), path) != held.end()) return;
  FileLock lock = FileLock::open(path);
  lock.lock();
  lock_.emplace(std::move(lock));
  // Recorded only once the lock is held: an entry left by a failed attempt would make later scopes
  // on this thread skip locking.
  held.push_back(path);
}

ScopedFileLock::~ScopedFileLock() {
  if (!lock_) return;
  auto& held = held_by_this_thread();
  held.erase(std::find(held.begin(), held.end(), lock_->path()));
  lock_->unlock();
}

}  // namespace torvel::base
