#pragma once
// Sends the crash records of earlier runs, one envelope each, on a thread of its own. A 2xx
// answer or a 4xx refusal removes the record; a 5xx answer or no answer keeps it for the next
// start. A record that cannot be read gets one line on standard error and is removed.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/crash/event.hpp"
#include "base/http_client.hpp"

namespace torvel::app::crash {

struct CrashSenderSettings {
  std::filesystem::path records_dir;
  CrashEndpoint endpoint;
  CrashEventContext context;
  std::optional<std::string> profile_dir;  // replaced by "~" before sending
  std::optional<std::string> user_name;    // replaced by "[user]" before sending
  std::chrono::milliseconds timeout{10000};
};

// One pass over the folder's records, oldest first; stops early when `stop` is set.
void send_crash_records(const CrashSenderSettings& settings, const base::HttpClient& http,
                        const std::atomic<bool>& stop, std::ostream& err);

class CrashSender {
 public:
  explicit CrashSender(CrashSenderSettings settings);  // starts the pass
  ~CrashSender();                                       // stop()
  CrashSender(const CrashSender&) = delete;
  CrashSender& operator=(const CrashSender&) = delete;

  // Asks the pass to end and waits for it at most `limit`; a pass still sending then is left to
  // finish alone.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace torvel::app::crash
