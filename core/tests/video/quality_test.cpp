/*
 * Exercises the quality controller, the text form of a request and the rule that hides the
 * wallpaper on slow links, with made-up times and link figures instead of a real clock or network.
 * A plan turns the request and the link estimate into bitrate, frame rate, QP limit and width,
 * while automatic scale changes wait for a later plan to confirm them. Calls in a case share one
 * controller or policy, so their order and times are part of what is checked.
 */
#include "video/quality.h"

#include <gtest/gtest.h>

#include <cmath>

namespace q = vxr::core::quality;
using namespace std::chrono_literals;
using q::QualityMode;

namespace {

// Lies well past the clock's epoch, so a test can step back from it, as t0 - 5s does, and still
// have a positive time.
const q::Instant t0 = q::Instant{} + 1000s;

q::Request req(QualityMode mode = QualityMode::Auto, std::optional<uint32_t> max_fps = {},
                 std::optional<uint32_t> max_bitrate = {}, std::optional<double> scale = {}) {
  q::Request r;
  r.mode = mode;
  r.max_fps = max_fps;
  r.max_bitrate = max_bitrate;
  r.scale = scale;
  return r;
}

q::Plan plan(std::optional<uint32_t> max_qp, uint32_t bitrate, uint32_t fps, uint32_t width) {
  q::Plan p;
  p.max_qp = max_qp;
  p.bitrate = bitrate;
  p.fps = fps;
  p.width = width;
  return p;
}

// The struct takes rtt first, the helper takes the rate first; a mix-up would still compile. Loss
// is a fraction: 0.05 means 5 %.
q::LinkEstimate link(double rate, double loss = 0, std::optional<double> rtt = 20.0) {
  return {rtt, rate, loss};
}

}  // namespace

// The scale is the smaller of the two side ratios, held between 0.1 and 1: 3840/5120 gives 0.75,
// 3840/80000 = 0.048 is raised to 0.1, and 3840/2560 = 1.5 is cut to 1.
TEST(Controller, InitialScaleFitsTheBoundingSize) {
  struct Case {
    uint32_t w, h, bw, bh;
    double scale;
  } cases[] = {
      {2560, 1440, 3840, 2160, 1.0},
      {5120, 2880, 3840, 2160, 0.75},
      {0, 0, 3840, 2160, 1.0},      // a zero side divides as 2
      {80000, 100, 3840, 2160, 0.1},  // never below 0.1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    q::Controller ctl(c.w, c.h, c.bw, c.bh);
    EXPECT_DOUBLE_EQ(ctl.scale(), c.scale);
    EXPECT_DOUBLE_EQ(ctl.ceiling(), 1.0);
    EXPECT_EQ(ctl.fps(), 30u);
  }
}

// The bitrate is held between 300 kb/s and 20 Mb/s, and those limits win over the request: a cap
// of 50 Mb/s still gives 20 Mb/s, a cap of 1 b/s still gives 300 kb/s. The frame rate follows the
// bits available per pixel: 1 Mb/s over 1920·1080 = 2,073,600 pixels is about 0.48 b/s for each,
// enough for 20 fps, while 300 kb/s leaves about 0.14 and gives 5 fps.
TEST(Controller, AutomaticPlans) {
  struct Case {
    const char* name;
    uint32_t w, h;
    q::Request req;
    q::LinkEstimate link;
    bool allow_60;
    q::Plan want;
  } cases[] = {
      {"1080p at 6 Mb/s", 1920, 1080, req(), link(6'000'000), false, plan(36, 6'000'000, 30, 1920)},
      {"1080p at 6 Mb/s, 60 allowed", 1920, 1080, req(), link(6'000'000), true, plan(36, 6'000'000, 60, 1920)},
      {"rate floor", 1920, 1080, req(), link(100'000), false, plan(36, 300'000, 5, 1920)},
      {"request cap", 1920, 1080, req(QualityMode::Auto, {}, 50'000'000), link(30'000'000), false,
       plan(36, 20'000'000, 30, 1920)},
      {"request cap below floor", 1920, 1080, req(QualityMode::Auto, {}, 1), link(30'000'000), false,
       plan(36, 300'000, 5, 1920)},
      {"rate beyond u32", 1920, 1080, req(), link(1e12), false, plan(36, 20'000'000, 30, 1920)},
      {"NaN rate", 1920, 1080, req(), link(std::nan("")), false, plan(36, 300'000, 5, 1920)},
      {"max_fps 3", 1920, 1080, req(QualityMode::Auto, 3), link(6'000'000), false, plan(36, 6'000'000, 5, 1920)},
      {"bits per pixel 20", 1920, 1080, req(), link(1'000'000), false, plan(36, 1'000'000, 20, 1920)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q::Controller ctl(c.w, c.h, 3840, 2160);
    ctl.set_request(c.req);
    EXPECT_EQ(ctl.plan(t0, c.link, c.allow_60), c.want);
    EXPECT_EQ(ctl.fps(), c.want.fps);
  }
}

TEST(Controller, ManualPlans) {
  struct Case {
    const char* name;
    uint32_t w, h;
    q::Request req;
    double scale;
    q::Plan want;
  } cases[] = {
      {"balanced on 3840", 3840, 2160, req(QualityMode::Balanced), 0.75, plan(32, 6'000'000, 30, 2880)},
      {"speed on 1920", 1920, 1080, req(QualityMode::Speed), 1.0, plan(std::nullopt, 6'000'000, 60, 1920)},
      {"speed max_fps 100", 1920, 1080, req(QualityMode::Speed, 100), 1.0,
       plan(std::nullopt, 6'000'000, 60, 1920)},
      {"best", 2560, 1440, req(QualityMode::Best), 1.0, plan(std::nullopt, 6'000'000, 30, 2560)},
      {"explicit 0.1 raised to 0.25", 1920, 1080, req(QualityMode::Auto, {}, {}, 0.1), 0.25, plan(36, 6'000'000, 30, 480)},
      {"2560 · 0.75", 2560, 1440, req(QualityMode::Auto, {}, {}, 0.75), 0.75, plan(36, 6'000'000, 30, 1920)},
      {"1366 · 0.5 rounds to 683, made even", 1366, 768, req(QualityMode::Auto, {}, {}, 0.5), 0.5, plan(36, 6'000'000, 30, 682)},
      {"scale beyond the bound", 5120, 2880, req(QualityMode::Best, {}, {}, 1.0), 0.75,
       plan(std::nullopt, 6'000'000, 30, 3840)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q::Controller ctl(c.w, c.h, 3840, 2160);
    ctl.set_request(c.req);
    EXPECT_DOUBLE_EQ(ctl.scale(), c.scale);
    EXPECT_EQ(ctl.plan(t0, link(6'000'000)), c.want);
    EXPECT_DOUBLE_EQ(ctl.scale(), c.scale);
  }
}

// 3840×2160 at 300 kb/s with 5 % loss: 1, 0.75 and 0.5 need more, 0.375 fits
// (233280 b/s), and the target is max(0.375, min(0.5, 1)) = 0.5.
TEST(Controller, ScaleDecreaseWaitsForAConfirmingPlanTwoWholeSecondsLater) {
  struct Case {
    std::chrono::milliseconds confirm_at;
    double scale;
  } cases[] = {{1900ms, 1.0}, {2000ms, 0.5}, {2999ms, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirm_at.count());
    q::Controller ctl(3840, 2160, 3840, 2160);
    // The first plan only records the proposal and still gives 3840; the confirming plan applies
    // 0.5 and already returns the new width, 1920.
    auto p = ctl.plan(t0, link(300'000, 0.05));
    EXPECT_DOUBLE_EQ(ctl.scale(), 1.0);
    EXPECT_EQ(p.width, 3840u);
    p = ctl.plan(t0 + c.confirm_at, link(300'000, 0.05));
    EXPECT_DOUBLE_EQ(ctl.scale(), c.scale);
    EXPECT_EQ(p.width, uint32_t(3840 * c.scale));
  }
}

TEST(Controller, ScaleIncreaseNeedsFiveWholeSeconds) {
  q::Controller ctl(3840, 2160, 3840, 2160);
  ctl.plan(t0, link(300'000, 0.05));
  ctl.plan(t0 + 2s, link(300'000, 0.05));
  ASSERT_DOUBLE_EQ(ctl.scale(), 0.5);
  // Growing takes longer than shrinking: 14.9 s is only 4.9 s after the proposal and changes
  // nothing, 15 s completes the five.
  const auto good = link(20'000'000);
  ctl.plan(t0 + 10s, good);  // proposes 1.0
  ctl.plan(t0 + 14900ms, good);
  EXPECT_DOUBLE_EQ(ctl.scale(), 0.5);
  ctl.plan(t0 + 15s, good);
  EXPECT_DOUBLE_EQ(ctl.scale(), 1.0);
}

TEST(Controller, ADifferentProposalRestartsTheHoldAndAClockGoingBackKeepsTheScale) {
  q::Controller ctl(3840, 2160, 3840, 2160);
  ctl.plan(t0, link(300'000, 0.05));             // proposes 0.5
  ctl.plan(t0 + 1s, link(1'000'000, 0.05));      // proposes 0.75 instead
  // Two seconds after the first proposal but only one after the second: a hold that ran on from t0
  // would change the scale here.
  ctl.plan(t0 + 2s, link(1'000'000, 0.05));
  EXPECT_DOUBLE_EQ(ctl.scale(), 1.0);
  ctl.plan(t0 - 5s, link(1'000'000, 0.05));      // earlier than the proposal
  EXPECT_DOUBLE_EQ(ctl.scale(), 1.0);
  // Two seconds after the 0.75 proposal. The step back in time didn't drop it, or this plan would
  // only propose it anew and the scale would stay 1.0.
  ctl.plan(t0 + 3s, link(1'000'000, 0.05));
  EXPECT_DOUBLE_EQ(ctl.scale(), 0.75);
  ctl.plan(t0 + 4s, link(1'000'000, 0.05));      // target reached: nothing pending
  EXPECT_DOUBLE_EQ(ctl.scale(), 0.75);
}

TEST(Controller, SetRequestDropsThePendingChangeAndSetNativeNeverGrows) {
  q::Controller ctl(3840, 2160, 3840, 2160);
  ctl.plan(t0, link(300'000, 0.05));
  ctl.set_request({});
  ctl.plan(t0 + 2s, link(300'000, 0.05));  // a fresh proposal, not a confirmation
  EXPECT_DOUBLE_EQ(ctl.scale(), 1.0);

  ctl.set_native(5120, 2880, 3840, 2160);
  EXPECT_DOUBLE_EQ(ctl.scale(), 0.75);
  // This screen would fit at 1.0, yet set_native keeps 0.75 and changes only the native size.
  ctl.set_native(1920, 1080, 3840, 2160);
  EXPECT_DOUBLE_EQ(ctl.scale(), 0.75);
  EXPECT_EQ(ctl.native_width(), 1920u);
  EXPECT_EQ(ctl.native_height(), 1080u);
}

TEST(Controller, OverloadLowersTheCeilingAndRecoveryRaisesIt) {
  q::Controller ctl(1920, 1080, 3840, 2160);
  ctl.plan(t0, link(300'000));  // a frame rate below 11
  ASSERT_EQ(ctl.fps(), 5u);
  // The plan's fps is 5 here; the example's 10 fps is reached with 600 kb/s.
  ctl.plan(t0, link(600'000));
  ASSERT_EQ(ctl.fps(), 10u);

  // 4 fps against the 10 planned, with the overload flag set, must last two seconds before the
  // ceiling drops.
  ctl.observe(t0, 4.0, true);
  ctl.observe(t0 + 1900ms, 4.0, true);
  EXPECT_DOUBLE_EQ(ctl.ceiling(), 1.0);
  ctl.observe(t0 + 2s, 4.0, true);
  EXPECT_DOUBLE_EQ(ctl.ceiling(), 0.75);

  // Recovery counts from this first good report and takes ten seconds: 12.9 s is 9.9 s of it, 13 s
  // completes it.
  ctl.observe(t0 + 3s, 8.0, false);
  ctl.observe(t0 + 12900ms, 8.0, false);
  EXPECT_DOUBLE_EQ(ctl.ceiling(), 0.75);
  ctl.observe(t0 + 13s, 8.0, false);
  EXPECT_DOUBLE_EQ(ctl.ceiling(), 1.0);
}

TEST(Controller, SessionTickFormsMapToMeasuredRateAndOverload) {
  q::Controller ctl(1920, 1080, 3840, 2160);
  ctl.plan(t0, link(600'000));
  ctl.observe(t0, /*capture_active=*/true, /*sent_fps=*/4.0);
  ctl.observe(t0 + 2s, true, 4.0);
  EXPECT_DOUBLE_EQ(ctl.ceiling(), 0.75);
  // The first plan at video start never chooses 60 fps.
  q::Controller fresh(1920, 1080, 3840, 2160);
  EXPECT_EQ(fresh.plan(t0, link(20'000'000)).fps, 30u);
}

TEST(Controller, ObserveIgnoresManualRequests) {
  q::Controller ctl(1920, 1080, 3840, 2160);
  // The mode is still Auto, but the explicit scale makes the request manual, so five seconds of
  // overload leave the ceiling alone.
  ctl.set_request(req(QualityMode::Auto, {}, {}, 1.0));
  ctl.plan(t0, link(600'000));
  ctl.observe(t0, 1.0, true);
  ctl.observe(t0 + 5s, 1.0, true);
  EXPECT_DOUBLE_EQ(ctl.ceiling(), 1.0);
}

TEST(Request, DebugText) {
  EXPECT_EQ(q::to_text({}), "Request { mode: Auto, max_fps: None, max_bitrate: None, scale: None }");
  EXPECT_EQ(q::to_text(req(QualityMode::Balanced, 30, 5'000'000, 1.0)),
            "Request { mode: Balanced, max_fps: Some(30), max_bitrate: Some(5000000), scale: Some(1.0) }");
  EXPECT_EQ(q::to_text(req(QualityMode::Speed, {}, {}, 0.5)),
            "Request { mode: Speed, max_fps: None, max_bitrate: None, scale: Some(0.5) }");
}

// Here 1 Mb/s counts as low, 7 Mb/s as high and 4 Mb/s as neither. Low must last five seconds to
// hide, high thirty to show again. In the last case the high run from 11 s is broken at 20 s, so
// the thirty seconds start at 21 s and end at 51 s, not 41 s.
TEST(WallpaperPolicy, AutoModeHoldTimes) {
  struct Step {
    std::chrono::milliseconds at;
    double rate;
    bool hidden;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"4.9 s low does not hide", {{0ms, 1e6, false}, {4900ms, 1e6, false}}},
      {"5 s low hides", {{0ms, 1e6, false}, {5000ms, 1e6, true}}},
      {"29 s high keeps hidden, 30 s shows",
       {{0ms, 1e6, false}, {5s, 1e6, true}, {6s, 7e6, true}, {35s, 7e6, true}, {36s, 7e6, false}}},
      {"4 Mb/s clears both timers",
       {{0ms, 1e6, false}, {4s, 4e6, false}, {5s, 1e6, false}, {9s, 1e6, false}, {10s, 1e6, true},
        {11s, 7e6, true}, {20s, 4e6, true}, {21s, 7e6, true}, {50s, 7e6, true}, {51s, 7e6, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q::WallpaperPolicy p;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      EXPECT_EQ(p.update(t0 + s.at, s.rate, QualityMode::Auto), s.hidden);
    }
  }
}

// Outside Auto the mode decides at once, whatever the rate: Speed hides even at 20 Mb/s, Best
// shows even at 1 Mb/s. A forced value beats the mode until nullopt hands the decision back.
TEST(WallpaperPolicy, ModesAndForcedValues) {
  q::WallpaperPolicy p;
  EXPECT_TRUE(p.update(t0, 20e6, QualityMode::Speed));
  EXPECT_FALSE(p.update(t0, 1e6, QualityMode::Best));
  EXPECT_FALSE(p.update(t0 + 10s, 1e6, QualityMode::Balanced));
  EXPECT_TRUE(p.update(t0 + 11s, QualityMode::Speed, 1e6));  // the tick's argument order
  p.set_forced(false);
  EXPECT_FALSE(p.update(t0 + 12s, 1e6, QualityMode::Speed));
  p.set_forced(true);
  EXPECT_TRUE(p.update(t0 + 13s, 20e6, QualityMode::Best));
  EXPECT_TRUE(p.hidden());
  p.set_forced(std::nullopt);
  EXPECT_FALSE(p.update(t0 + 14s, 20e6, QualityMode::Best));
}
