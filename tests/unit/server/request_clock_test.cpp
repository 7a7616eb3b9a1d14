/*
 * Checks the time allowance of a request: waiting spends it, arriving bytes earn it back at a
 * minimum rate, and it can't rise above its starting value. Each case replays its waits through a
 * fresh clock and compares what is left.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "server/request_clock.hpp"

namespace torvel::server {
namespace {

using std::chrono::milliseconds;

TEST(RequestClock, AStallOrATrickleRunsOutAndASteadyBodyDoesNot) {
  // 4096 is a rate in bytes per second: a wait of 2000 ms that brings 4096 bytes costs 2000 and
  // earns 1000, so two of them leave 28'000.
  const RequestTimeLimits limits{milliseconds(30'000), 4096};
  struct Case {
    const char* what;
    std::vector<std::pair<milliseconds, std::uint64_t>> waits;  // each wait and the bytes it brought
    // May be negative: two waits of 29 s leave about -28 s.
    milliseconds left;
  } cases[] = {
      {"a new request", {}, milliseconds(30'000)},
      {"a wait that brought nothing", {{milliseconds(10'000), 0}}, milliseconds(20'000)},
      {"a whole stall", {{milliseconds(30'000), 0}}, milliseconds(0)},
      {"bytes at the minimum rate pay for their wait", {{milliseconds(1000), 4096}, {milliseconds(500), 2048}},
       milliseconds(30'000)},
      {"the allowance saved up never passes the stall", {{milliseconds(1), 64 * 1024}, {milliseconds(30'000), 0}},
       milliseconds(0)},
      {"half the minimum rate loses half its waits", {{milliseconds(2000), 4096}, {milliseconds(2000), 4096}},
       milliseconds(28'000)},
      {"a byte every 29 s ends", std::vector<std::pair<milliseconds, std::uint64_t>>(2, {milliseconds(29'000), 1}),
       milliseconds(30'000 - 2 * 29'000)},
      {"a large body that keeps coming", std::vector<std::pair<milliseconds, std::uint64_t>>(100'000, {milliseconds(2), 65536}),
       milliseconds(30'000)},
  };
  for (const auto& c : cases) {
    RequestClock clock(limits);
    // Earnings are capped as they come: 64 KiB would earn 16 s, but the clock stays at 30 s, so
    // the 30 s stall that follows uses up everything.
    for (const auto& [waited, bytes] : c.waits) clock.spend(waited, bytes);
    // Within a millisecond: a byte earns a fraction of one.
    EXPECT_NEAR(std::chrono::duration_cast<milliseconds>(clock.left()).count(), c.left.count(), 1) << c.what;
  }
  RequestClock clock(limits);
  clock.spend(milliseconds(30'000), 0);
  clock.restart();
  EXPECT_EQ(clock.left(), milliseconds(30'000)) << "the next request starts afresh";
}

}  // namespace
}  // namespace torvel::server
