#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace lumetra;
using namespace std::chrono_literals;

TEST(Queue, HandOverWaitsForTheTaker) {
  Queue<int> q(0);
  std::atomic<bool> putDone{false};
  std::jthread putter([&](std::stop_token) {
    EXPECT_TRUE(q.put(7, {}));
    putDone = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(putDone);  // nobody took it yet
  auto v = q.take({});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  putter.join();
  EXPECT_TRUE(putDone);
}

TEST(Queue, HandOverEndsWithTheContextAndDropsTheItem) {
  Queue<int> q(0);
  std::stop_source stop;
  std::jthread putter([&](std::stop_token) { EXPECT_FALSE(q.put(1, stop.get_token())); });
  std::this_thread::sleep_for(30ms);
  stop.request_stop();
  putter.join();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.takeUntil({}, Clock::now() + 10ms));
}

TEST(Queue, SignalOfCapacityOneDropsWhilePending) {
  Queue<int> q(1);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_FALSE(q.tryPut(2));
  EXPECT_EQ(*q.take({}), 1);
  EXPECT_TRUE(q.tryPut(3));
}

TEST(Queue, FullQueueMakesPutWaitUntilRoom) {
  Queue<int> q(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.put(i, {}));
  std::atomic<bool> done{false};
  std::jthread putter([&](std::stop_token) {
    EXPECT_TRUE(q.put(64, {}));
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(*q.take({}), 0);
  putter.join();
  EXPECT_TRUE(done);
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(*q.take({}), i);
}

TEST(Queue, TakeTellsWhyItEnded) {
  Queue<int> q(4);
  WaitEnd why{};
  EXPECT_FALSE(q.takeUntil({}, Clock::now() + 20ms, &why));
  EXPECT_EQ(why, WaitEnd::deadline);

  std::stop_source stop;
  std::jthread canceller([&](std::stop_token) {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(q.take(stop.get_token(), &why));
  EXPECT_EQ(why, WaitEnd::cancelled);

  ASSERT_TRUE(q.put(5, {}));
  q.close();
  EXPECT_FALSE(q.put(6, {}));
  EXPECT_EQ(*q.take({}, &why), 5);  // what was queued is still handed out
  EXPECT_FALSE(q.take({}, &why));
  EXPECT_EQ(why, WaitEnd::closed);
}

TEST(Queue, CloseWakesAWaitingTaker) {
  Queue<int> q(0);
  std::jthread closer([&](std::stop_token) {
    std::this_thread::sleep_for(20ms);
    q.close();
  });
  WaitEnd why{};
  EXPECT_FALSE(q.take({}, &why));
  EXPECT_EQ(why, WaitEnd::closed);
}
