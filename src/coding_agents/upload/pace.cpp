/*
 * Adapts the batch size to how fast batches are answered, and turns a requested pause into an end
 * time with random jitter.
 */
#include "coding_agents/upload/pace.hpp"

#include <algorithm>


namespace torvel::coding_agents {

void apply_pacing(SyncPace& pace, std::uint64_t starting_size, std::chrono::nanoseconds elapsed) {
  if (elapsed > kSlowBatch) {
    pace.batch_size = std::max<std::uint64_t>(starting_size / 2, 1);
    pace.fast_streak = 0;
    return;
  }
  if (pace.fast_streak < UINT32_MAX) ++pace.fast_streak;
  if (pace.fast_streak >= 3) {
    // Capping before doubling keeps the product from overflowing: 30 gives 60, while 80 is cut to
    // 50 and gives 100.
    pace.batch_size = std::min(starting_size, kMaxBatchSize / 2) * 2;
    pace.fast_streak = 0;
  }
}

std::uint64_t pause_jitter_limit_ms(std::chrono::nanoseconds delay) {
  auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  // 5 s gives 1,000 ms, 60 s gives 6,000, ten minutes 30,000.
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(ms) / 10, 1000, 30000);
}

base::Timestamp pause_until(const SyncTime& time, std::chrono::nanoseconds delay) {
  std::uint64_t jitter = time.random(0, pause_jitter_limit_ms(delay));
  return base::add(time.clock.now(), delay + std::chrono::milliseconds(jitter));
}

}  // namespace torvel::coding_agents
