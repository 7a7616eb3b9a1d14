/*
 * Keeps a non-blocking inotify descriptor on one folder. The kernel queues creations until
 * `created` drains them, so names survive even when their files do not.
 */
#include "support/dir_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <stdexcept>

namespace torvel::test {

DirWatch::DirWatch(const std::filesystem::path& dir) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
    throw std::runtime_error("inotify watch failed on " + dir.string());
  }
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> DirWatch::created() {
  std::vector<std::string> names;
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // With the queue empty, a non-blocking read fails instead of waiting.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if ((ev->mask & IN_CREATE) && ev->len > 0) names.emplace_back(ev->name);
      // Records vary in length: `len` counts the name with its padding.
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  return names;
}

}  // namespace torvel::test
