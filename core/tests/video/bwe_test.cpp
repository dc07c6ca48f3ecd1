#include "video/bwe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace bwe = vxr::core::bwe;
using namespace std::chrono_literals;

namespace {
const bwe::Instant t0 = bwe::Instant{} + 1000s;
}

TEST(RateEstimator, SeedFromTheDisplay) {
  EXPECT_DOUBLE_EQ(bwe::RateEstimator::for_display(1280, 720).estimate(), 6'000'000);
  EXPECT_DOUBLE_EQ(bwe::RateEstimator::for_display(1920, 1080).estimate(), 7'257'600);
  EXPECT_DOUBLE_EQ(bwe::RateEstimator::for_display(3840, 2160).estimate(), 16'000'000);
}

TEST(RateEstimator, GrowthScalesWithTheTimeBetweenUpdates) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    double factor;
  } cases[] = {
      {"1 s", 1000ms, 1.15},
      {"5 s limited to 2", 5000ms, 1.15 * 1.15},
      {"10 ms raised to 0.1", 10ms, std::pow(1.15, 0.1)},
      {"clock going back counts 0.1", -3000ms, std::pow(1.15, 0.1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bwe::RateEstimator e(1'000'000);
    auto first = e.update(t0, std::nullopt, std::nullopt);
    EXPECT_DOUBLE_EQ(first.rate, 1'000'000);  // no growth without a loss report
    auto next = e.update(t0 + c.gap, 0.0, std::nullopt);
    EXPECT_NEAR(next.rate, 1'000'000 * c.factor, 1e-6);
  }
  bwe::RateEstimator e(1'000'000);
  EXPECT_NEAR(e.update(t0, 0.0, std::nullopt).rate, 1'150'000, 1e-6);  // first update: 1.15
}

TEST(RateEstimator, LossThresholdsAndClamps) {
  struct Case {
    double start, loss, want;
  } cases[] = {
      {1e6, 0.2, 0.7e6},   {1e6, 0.1, 0.85e6},   {1e6, 0.06, 0.85e6},  {1e6, 0.05, 1e6},
      {1e6, 0.03, 1e6},    {1e6, 0.02, 1.15e6},  {400'000, 0.2, 300'000},
      {19e6, 0.0, 20e6},   {100, 0.03, 300'000}, {50e6, 0.03, 20e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " loss " << c.loss);
    bwe::RateEstimator e(c.start);
    e.update(t0, std::nullopt, std::nullopt);
    auto r = e.update(t0 + 1s, c.loss, std::nullopt);
    EXPECT_NEAR(r.rate, c.want, 1e-6);
    EXPECT_DOUBLE_EQ(r.loss, c.loss);
  }
}

// A full queue cuts on its first report, then once per window of 3 whole
// seconds while it lasts (waiting 3 s for the first cut let the queue stay
// full for seconds).
TEST(RateEstimator, DelayCongestionCutsAtOnceThenEveryThreeWholeSeconds) {
  bwe::RateEstimator e(1'000'000);
  e.update(t0, 0.01, 40.0);  // grows once: 1.15 Mb/s, min RTT 40
  const double base = e.estimate();
  auto r = e.update(t0 + 1s, 0.01, 200.0);  // congested from here
  EXPECT_DOUBLE_EQ(r.rate, base * 0.85);
  ASSERT_TRUE(r.rtt.has_value());
  EXPECT_DOUBLE_EQ(*r.rtt, 200.0);
  EXPECT_DOUBLE_EQ(e.update(t0 + 3s, 0.01, 200.0).rate, base * 0.85);
  EXPECT_DOUBLE_EQ(e.update(t0 + 3900ms, 0.01, 200.0).rate, base * 0.85);
  EXPECT_DOUBLE_EQ(e.update(t0 + 4s, 0.01, 200.0).rate, base * 0.85 * 0.85);  // window restarts at 4 s
  EXPECT_DOUBLE_EQ(e.update(t0 + 6s, 0.01, 200.0).rate, base * 0.85 * 0.85);
  EXPECT_DOUBLE_EQ(e.update(t0 + 7s, 0.01, 200.0).rate, base * 0.85 * 0.85 * 0.85);
  const double cut = base * 0.85 * 0.85 * 0.85;
  // Heavy loss cuts at once even while congested.
  EXPECT_DOUBLE_EQ(e.update(t0 + 7500ms, 0.2, 200.0).rate, cut * 0.7);
  // Without a loss figure nothing changes.
  EXPECT_DOUBLE_EQ(e.update(t0 + 20s, std::nullopt, 200.0).rate, cut * 0.7);
  // The delay back near the minimum ends the congestion; growth resumes.
  EXPECT_NEAR(e.update(t0 + 21s, 0.0, 50.0).rate, cut * 0.7 * 1.15, 1e-6);
}

// The link of a slow cable (2 Mbit/s, 40 ms round trip) with what the sender
// did each second: the estimate grows only while the sender uses 3/4 of it
// or more, holds while the round trip rises a little (a queue building),
// and one report of a full queue brings it down to 90 % of what reached the
// viewer (the sender's rate less the loss); so does loss alone when the
// sender used half of the estimate or more.
TEST(RateEstimator, FollowsWhatTheSenderUsedAndWhatReachedTheViewer) {
  struct Step {
    std::optional<double> loss, rtt, sent;
    double want;
  };
  struct Case {
    const char* name;
    double start;
    std::vector<Step> steps;
  } cases[] = {
      {"only a counter changing (30 kbit/s): no growth toward the ceiling",
       7'257'600,
       {{0.0, 43.0, 30'000.0, 7'257'600}, {0.0, 43.0, 30'000.0, 7'257'600}, {0.0, 42.0, 30'000.0, 7'257'600}}},
      {"a sender at 3/4 of the estimate or more: growth by 1.15 a second",
       1'000'000,
       {{0.0, 43.0, 750'000.0, 1'150'000}, {0.0, 43.0, 1'000'000.0, 1'322'500}, {0.0, 43.0, 900'000.0, 1'322'500}}},
      {"the rate not known: growth as before",
       1'000'000,
       {{0.0, 43.0, std::nullopt, 1'150'000}}},
      {"the round trip 57 ms over its minimum: held",
       1'000'000,
       {{0.0, 43.0, 900'000.0, 1'150'000}, {0.0, 100.0, 1'100'000.0, 1'150'000}, {0.0, 45.0, 1'100'000.0, 1'322'500}}},
      {"motion into a full queue (84 % lost, 470 ms): down to the delivered rate at once",
       20'000'000,
       {{0.0, 43.0, 19'000'000.0, 20'000'000}, {0.84, 470.0, 12'000'000.0, 12'000'000 * 0.16 * 0.9}}},
      {"a full queue with little loss: the first report cuts to the delivered rate",
       7'257'600,
       {{0.0, 43.0, 30'000.0, 7'257'600}, {0.01, 290.0, 6'000'000.0, 6'000'000 * 0.99 * 0.9}}},
      {"a full queue while the sender used little: still down to the delivered rate",
       7'257'600,
       {{0.0, 43.0, 30'000.0, 7'257'600}, {0.26, 248.0, 2'500'000.0, 2'500'000 * 0.74 * 0.9}}},
      {"loss without a queue while the sender used half: down to the delivered rate",
       4'000'000,
       {{0.2, 43.0, 2'000'000.0, 1'440'000}}},
      {"loss while the sender uses little of the estimate: the plain cut",
       5'000'000,
       {{0.2, 43.0, 30'000.0, 3'500'000}}},
      {"loss that only holds: no cut to the delivered rate",
       2'000'000,
       {{0.04, 43.0, 1'900'000.0, 2'000'000}}},
      {"the floor holds under the delivered rate",
       2'000'000,
       {{0.5, 43.0, 1'500'000.0, 675'000}, {0.9, 43.0, 1'000'000.0, 300'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bwe::RateEstimator e(c.start);
    e.update(t0, std::nullopt, std::nullopt);
    auto at = t0;
    int n = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(testing::Message() << "second " << ++n);
      at += 1s;
      EXPECT_NEAR(e.update(at, bwe::LinkReport{s.loss, s.rtt, s.sent}).rate, s.want, 1e-3);
    }
  }
}

TEST(RateEstimator, ZeroRttIsIgnoredAndTheTickFormMapsReports) {
  bwe::RateEstimator e(1'000'000);
  auto r = e.update(t0, std::nullopt, 0.0);
  EXPECT_FALSE(r.rtt.has_value());
  r = e.update(t0 + 1s, std::nullopt, 30.0);
  EXPECT_EQ(r.rtt, 30.0);
  e.update(t0 + 2s, std::nullopt, 0.0);
  EXPECT_EQ(e.last().rtt, 30.0);

  bwe::RateEstimator t(1'000'000);
  // No receiver report: neither loss nor RTT counts.
  r = t.update(t0, false, true, 0.5, 100.0);
  EXPECT_DOUBLE_EQ(r.rate, 1'000'000);
  EXPECT_FALSE(r.rtt.has_value());
  // A report without loss: RTT only, no growth.
  r = t.update(t0 + 1s, true, false, 0.5, 100.0);
  EXPECT_DOUBLE_EQ(r.rate, 1'000'000);
  EXPECT_EQ(r.rtt, 100.0);
  r = t.update(t0 + 2s, true, true, 0.2, 100.0);
  EXPECT_DOUBLE_EQ(r.rate, 700'000);
  EXPECT_DOUBLE_EQ(r.loss, 0.2);
}
