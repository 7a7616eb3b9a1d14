#include "base/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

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

bool FileLock::try_lock_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds interval) {
  for (;;) {
    if (try_lock()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
  }
}

void FileLock::unlock() {
  if (!locked_) return;
  ::flock(fd_.get(), LOCK_UN);
  locked_ = false;
}

}  // namespace torvel::base
