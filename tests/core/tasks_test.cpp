#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/context.h"

using namespace lumetra;
using namespace std::chrono_literals;

TEST(TaskGroup, TasksEndPromptlyWhenTheContextEnds) {
  std::stop_source ctx;
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      g.spawn(ctx.get_token(), [&](std::stop_token c) {
        sleepUntil(c, Clock::time_point::max());
        ++ended;
      });
    }
    EXPECT_EQ(g.running(), 4u);
    ctx.request_stop();
  }  // the destructor joins
  EXPECT_EQ(ended, 4);
}

TEST(ChildContext, EndsWithItsParentOrOnCancel) {
  std::stop_source parent;
  ChildContext a(parent.get_token()), b(parent.get_token());
  a.cancel();
  EXPECT_TRUE(a.token().stop_requested());
  EXPECT_FALSE(b.token().stop_requested());
  parent.request_stop();
  EXPECT_TRUE(b.token().stop_requested());
}
