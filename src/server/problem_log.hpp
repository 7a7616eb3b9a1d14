#pragma once
// The last 30 connection and server problems, shown on the status page.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::server {

// "HH:MM:SS" of the given UTC instant; a time before 1970 gives "00:00:00".
std::string utc_time_of_day(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Told of every problem any log records, with its time and text (crash reports keep the latest).
using ProblemListener = void (*)(std::chrono::system_clock::time_point when, std::string_view text);
void set_problem_listener(ProblemListener listener);

class ProblemLog {
 public:
  static constexpr std::size_t kCapacity = 30;
  // Stamps the text, echoes it to standard error and appends it, dropping the oldest.
  void record(const std::string& text);
  void record_at(std::chrono::system_clock::time_point now, const std::string& text);
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> entries_;
};

inline void record_problem(ProblemLog& problems, const std::string& text) { problems.record(text); }

}  // namespace torvel::server
