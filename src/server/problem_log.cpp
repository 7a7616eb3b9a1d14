/*
 * Keeps a short in-memory history of problems, while also echoing each one to standard error and
 * passing it to one process-wide listener. The listener is a plain function pointer in an atomic,
 * so it can be set or replaced while other threads record. The history has its own mutex, held
 * only while the deque is changed or copied.
 */
#include "server/problem_log.hpp"

#include <atomic>
#include <cstdio>

namespace torvel::server {

namespace {
std::atomic<ProblemListener> g_listener{nullptr};
}  // namespace

void set_problem_listener(ProblemListener listener) { g_listener.store(listener); }

std::string utc_time_of_day(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  // Dropping whole days leaves the time of day: 90061 seconds becomes 3661, which prints as
  // "01:01:01".
  const long day = static_cast<long>(secs % 86400);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", day / 3600, day / 60 % 60, day % 60);
  return buf;
}

void ProblemLog::record(const std::string& text) { record_at(std::chrono::system_clock::now(), text); }

void ProblemLog::record_at(std::chrono::system_clock::time_point now, const std::string& text) {
  std::string entry = utc_time_of_day(now) + " UTC  " + text;
  std::string line = "[torvel-desktop] " + entry + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Runs before the mutex is taken, so a listener that reads entries() can't deadlock on it. It
  // receives the raw text, without the time prefix.
  if (ProblemListener listener = g_listener.load()) listener(now, text);
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

// Returns a copy, oldest first, so the caller can go through it without holding the lock.
std::vector<std::string> ProblemLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace torvel::server
