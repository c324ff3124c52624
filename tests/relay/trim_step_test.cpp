// When the relay hands the memory of closed page connections back to the system.
#include <gtest/gtest.h>

#include "relay/shared.h"

using lumetra::relay::kQuietAtMost;
using lumetra::relay::kTrimAfter;
using lumetra::relay::trimStep;
using lumetra::relay::TrimStep;

TEST(TrimStep, HalfwayAndOverEvenWhileThePageKeepsItsOwnConnections) {
  struct Case {
    const char* what;
    std::size_t open, peak;
    bool halved;
    TrimStep want;
  };
  const Case cases[] = {
      {"too few ever open", 0, kTrimAfter - 1, false, TrimStep::none},
      {"still more than half open", 600, 1000, false, TrimStep::none},
      {"down to half", 500, 1000, false, TrimStep::halfway},
      {"past half, already handed back", 300, 1000, true, TrimStep::none},
      {"the page's own connections left", 5, 1000, true, TrimStep::quiet},
      {"the page's own connections left, never halved", kQuietAtMost, 1000, false, TrimStep::quiet},
      {"every connection closed", 0, 1000, true, TrimStep::quiet},
      {"just above quiet", kQuietAtMost + 1, 1000, true, TrimStep::none},
  };
  for (const Case& c : cases) EXPECT_EQ(trimStep(c.open, c.peak, c.halved), c.want) << c.what;
}
