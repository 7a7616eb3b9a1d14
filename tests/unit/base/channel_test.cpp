/*
 * Tests a queue that passes items between threads, with close as its end signal. After close,
 * sends return false, while receivers still get what is queued and then learn that the channel is
 * closed.
 */
#include "base/channel.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace torvel::base;
using namespace std::chrono_literals;

TEST(Channel, ManyProducersDeliverEverythingInOrderPerProducer) {
  Channel<std::pair<int, int>> ch;
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send({p, i}));
    });
  }
  // Joins before closing, since an earlier close would refuse sends still under way. Without the
  // close, the receiving loop on the test's thread would wait forever.
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    ch.close();
  });
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = ch.recv()) {
    // Producers may interleave freely, but each one's numbers must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  closer.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, CloseRefusesSendersButDrainsQueuedItems) {
  Channel<std::string> ch;
  ASSERT_TRUE(ch.send("a"));
  ch.close();
  EXPECT_FALSE(ch.send("b"));
  auto r = ch.recv_for(1s);
  EXPECT_EQ(r.status, RecvStatus::kItem);
  EXPECT_EQ(r.item, "a");
  EXPECT_EQ(ch.recv_for(1s).status, RecvStatus::kClosed);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, TimedReceiveTimesOutAndWakesOnClose) {
  Channel<int> ch;
  EXPECT_EQ(ch.try_recv().status, RecvStatus::kTimeout);
  EXPECT_EQ(ch.recv_for(5ms).status, RecvStatus::kTimeout);
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.close();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.recv_for(60s).status, RecvStatus::kClosed);
  // Far below the 60 s limit, so it was the close that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  closer.join();
}
