#pragma once
// How big the upload's batches are, learnt from how long the server takes to answer them, and
// how long a destination pauses when the server asks for it.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/random.hpp"
#include "base/time.hpp"

namespace torvel::coding_agents {

// Kept by the caller between passes. A stored batch size of 0 is used as 1.
struct SyncPace {
  std::uint64_t batch_size = 100;
  std::uint32_t fast_streak = 0;
  bool operator==(const SyncPace&) const = default;
};

inline constexpr std::uint64_t kMaxBatchSize = 100;
inline constexpr auto kSlowBatch = std::chrono::seconds(5);

// After an answered batch that started at `starting_size` and took `elapsed`: halve after a slow
// batch (more than 5 s), double after the third fast one in a row, stay within 1..100.
void apply_pacing(SyncPace& pace, std::uint64_t starting_size, std::chrono::nanoseconds elapsed);

// The clocks, random source and server time-out a pass uses; tests put fakes in.
struct SyncTime {
  const base::Clock& clock = base::system_clock();
  const base::SteadyClock& steady = base::steady_clock();
  // A uniformly random whole number from lo to hi inclusive.
  std::function<std::uint64_t(std::uint64_t lo, std::uint64_t hi)> random = base::random_between;
  // How long one batch's whole exchange with the server may take.
  std::chrono::nanoseconds client_timeout = std::chrono::seconds(10);
};

// The largest jitter (ms) added to a pause of `delay`: a tenth of it, within 1,000..30,000.
std::uint64_t pause_jitter_limit_ms(std::chrono::nanoseconds delay);
// now + delay + a random jitter of 0..limit ms.
base::Timestamp pause_until(const SyncTime& time, std::chrono::nanoseconds delay);

}  // namespace torvel::coding_agents
