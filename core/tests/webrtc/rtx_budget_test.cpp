#include "webrtc/impl/rtx_budget.h"

#include <gtest/gtest.h>

namespace {

using vxr::core::webrtc::impl::RetransmitBudget;
using namespace std::chrono_literals;

const RetransmitBudget::Clock::time_point t0 = RetransmitBudget::Clock::time_point{} + 1000s;

// How many retransmissions of `bytes` the budget lets go at `at`, stopping at
// the first one refused.
int passed(RetransmitBudget& b, RetransmitBudget::Clock::time_point at, size_t bytes, int most = 1000) {
  int n = 0;
  while (n < most && b.take(at, bytes)) ++n;
  return n;
}

// 2 Mbit/s planned: 15 % of it is 37,500 bytes a second for retransmissions,
// a quarter second of it (9,375 bytes) saved up at most.
TEST(RetransmitBudget, AShareOfThePlannedRateSavedUpForAQuarterSecond) {
  RetransmitBudget unbounded;
  EXPECT_EQ(passed(unbounded, t0, 1200), 1000);  // no plan yet: not held

  RetransmitBudget b;
  b.set_rate(2'000'000);
  EXPECT_EQ(passed(b, t0, 1200), 7);            // 8,400 of 9,375
  EXPECT_EQ(passed(b, t0 + 100ms, 1200), 3);    // +3,750 with 975 left
  EXPECT_EQ(passed(b, t0 + 10s, 1200), 7);      // a long pause saves no more than the depth
  EXPECT_EQ(passed(b, t0 + 5s, 1200), 0);       // a clock going back adds nothing
  // A lower plan trims what was saved up to its own depth: 20 kbit/s keeps
  // the two-packet minimum.
  b.set_rate(2'000'000);
  EXPECT_EQ(passed(b, t0 + 11s, 1200), 7);
  b.set_rate(20'000);
  EXPECT_EQ(passed(b, t0 + 20s, 1200), 2);
  EXPECT_FALSE(b.take(t0 + 20s, 1200));
}

}  // namespace
