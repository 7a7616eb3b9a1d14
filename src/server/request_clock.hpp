#pragma once
// How long a request may keep its connection waiting for its bytes.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace torvel::server {

// A request may wait for its bytes at most `stall` at a stretch, and in all at most `stall` more
// than its bytes earn at `min_rate` bytes a second. So a sender that stops, or trickles too slowly
// to finish, is dropped, while a large body that keeps coming is never cut for its size. Only
// waits for the client's bytes count: the time a handler or the upstream server takes does not,
// nor does an idle connection between requests.
struct RequestTimeLimits {
  std::chrono::milliseconds stall{30'000};
  std::uint64_t min_rate = 4096;
};

class RequestClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit RequestClock(const RequestTimeLimits& limits) : limits_(limits), left_(limits.stall) {}

  // A new request starts with the whole allowance.
  void restart() { left_ = limits_.stall; }
  // How long the next wait may take; zero or less once the request is out of time.
  Duration left() const { return left_; }
  // A wait of `waited` that brought `bytes`.
  void spend(Duration waited, std::uint64_t bytes) {
    const Duration stall = limits_.stall;
    Duration earned = stall;
    if (limits_.min_rate != 0) {
      // A stall's worth of bytes earns the whole allowance; more earns nothing more (and cannot overflow).
      const auto counted = static_cast<std::int64_t>(std::min(bytes, stall_bytes()));
      earned = Duration(std::chrono::seconds(1)) * counted / static_cast<std::int64_t>(limits_.min_rate);
    }
    left_ = std::min(stall, left_ - waited + earned);
  }

 private:
  std::uint64_t stall_bytes() const {
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(limits_.stall).count()) * limits_.min_rate;
  }

  RequestTimeLimits limits_;
  Duration left_;
};

}  // namespace torvel::server
