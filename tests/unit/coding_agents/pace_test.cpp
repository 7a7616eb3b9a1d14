// The batch size learnt from how long batches take.
#include "coding_agents/upload/pace.hpp"

#include <gtest/gtest.h>

namespace torvel::coding_agents {
namespace {

using namespace std::chrono_literals;

TEST(SyncPacing, DoublesAfterThreeFastBatchesHalvesAfterASlowOneWithinOneToHundred) {
  struct Step {
    std::uint64_t starting_size;
    std::chrono::nanoseconds took;
    SyncPace after;
  };
  SyncPace pace{25, 0};
  for (const Step& s : std::vector<Step>{{25, 1s, {25, 1}},
                                         {25, 2s, {25, 2}},
                                         {25, 5s, {50, 0}},  // 5 s exactly is still fast
                                         {50, 5s + 1ns, {25, 0}},
                                         {1, 6s, {1, 0}},  // never below 1
                                         {60, 0s, {1, 1}},
                                         {60, 0s, {1, 2}},
                                         {60, 0s, {100, 0}}}) {  // never above 100
    apply_pacing(pace, s.starting_size, s.took);
    EXPECT_EQ(pace, s.after) << s.starting_size;
  }
}

}  // namespace
}  // namespace torvel::coding_agents
