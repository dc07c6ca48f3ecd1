#include "clip/pace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace pace = vxr::core::pace;
using namespace std::chrono_literals;
using pace::Decision;

namespace {

const pace::Clock::time_point t0 = pace::Clock::time_point{} + 1000s;

// One second of the sender's life: `bytes` handed over during it, then a
// round-trip sample at its end and what the pace made of it.
struct Step {
  double bytes;
  double rtt_ms;
  Decision decision;
  std::optional<double> rate;  // bytes/s after the step; none: no limit
  double buffered = 0;         // in this end's buffer at the sample
  bool begins = false;         // a transfer begins before the step's bytes
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr double K = 1024;

}  // namespace

TEST(FilePace, RoundTripSequencesGiveTheseRates) {
  const Case cases[] = {
      {"nothing sent: only the base moves",
       {{0, 40, Decision::Idle, {}}, {0, 300, Decision::Idle, {}}, {100 * K, 40, Decision::Free, {}}}},
      {"delay within the target costs nothing",
       {{0, 40, Decision::Idle, {}}, {200 * K, 64, Decision::Free, {}}, {200 * K, 41, Decision::Free, {}}}},
      {"delay over the target cuts what went out, once in the hold; far over it cuts deeper",
       {{0, 40, Decision::Idle, {}},
        {200 * K, 80, Decision::Cut, 150 * K},
        {150 * K, 200, Decision::Hold, 150 * K},
        {150 * K, 200, Decision::Cut, 75 * K},
        {75 * K, 40, Decision::Grow, 91 * K},
        // the cut is from the lower of the limit and what went out
        {30 * K, 90, Decision::Cut, 22.5 * K}}},
      {"below the target the limit grows by the step, less the nearer the target",
       {{0, 40, Decision::Idle, {}},
        // a cut from 400 KiB/s sets the step to 5% of it: 20 KiB/s a second
        {400 * K, 80, Decision::Cut, 300 * K},
        {300 * K, 40, Decision::Grow, 320 * K},
        {320 * K, 52.5, Decision::Grow, 330 * K},
        {330 * K, 65, Decision::Grow, 330 * K}}},
      {"a slow cut grows by the smallest step",
       {{0, 40, Decision::Idle, {}}, {100 * K, 80, Decision::Cut, 75 * K}, {75 * K, 40, Decision::Grow, 91 * K}}},
      {"a limit far above what goes out is lifted once the delay is low",
       {{0, 40, Decision::Idle, {}},
        {200 * K, 80, Decision::Cut, 150 * K},
        {50 * K, 55, Decision::Grow, 150 * K + 16 * K * 0.4},  // 15 ms: not low enough to lift
        {50 * K, 45, Decision::Lift, {}},
        {50 * K, 45, Decision::Free, {}}}},
      {"what the buffer kept did not go out: the cut is from what left it",
       {{0, 40, Decision::Idle, {}},
        {1024 * K, 80, Decision::Cut, 192 * K, 768 * K},
        {150 * K, 120, Decision::Hold, 192 * K, 512 * K},
        {100 * K, 120, Decision::Cut, 0.75 * 192 * K, 256 * K}}},
      {"a sender held by its full buffer still samples: the cut is from what left the buffer",
       {{0, 40, Decision::Idle, {}},
        {1024 * K, 80, Decision::Cut, 192 * K, 768 * K},
        {0, 200, Decision::Hold, 192 * K, 700 * K},
        {0, 200, Decision::Cut, 0.5 * 100 * K, 600 * K},
        {0, 40, Decision::Grow, 50 * K + 16 * K, 500 * K},
        // an emptied buffer ends it: the next second with nothing sent is idle
        {0, 40, Decision::Grow, 50 * K + 32 * K, 0},
        {0, 40, Decision::Idle, 50 * K + 32 * K}}},
      {"the rate never falls below the floor",
       {{0, 40, Decision::Idle, {}},
        {20 * K, 500, Decision::Cut, pace::kMinRate},
        {10 * K, 500, Decision::Hold, pace::kMinRate},
        {10 * K, 500, Decision::Cut, pace::kMinRate}}},
      {"a transfer that finds no limit starts low and doubles while no queue shows; a queue "
       "ends the start",
       {{0, 40, Decision::Idle, {}},
        {64 * K, 40, Decision::Ramp, 128 * K, 0, true},
        {128 * K, 50, Decision::Ramp, 256 * K},
        // 15 ms: a queue begins; from here the step is 5% of the rate
        {256 * K, 55, Decision::Grow, 256 * K + 16 * K * 0.4},
        {262 * K, 80, Decision::Cut, 0.75 * 262 * K}}},
      {"a start that hits a queue at once is cut from what went out",
       {{0, 40, Decision::Idle, {}}, {40 * K, 90, Decision::Cut, 30 * K, 0, true}}},
      {"a start the sender does not use is lifted, but not on its first sample",
       {{0, 40, Decision::Idle, {}},
        {10 * K, 40, Decision::Ramp, 128 * K, 0, true},
        {10 * K, 40, Decision::Lift, {}},
        // the next file of the same transfer goes on without a limit
        {100 * K, 40, Decision::Free, {}, 0, true}}},
      {"a new transfer keeps the limit the last one left",
       {{0, 40, Decision::Idle, {}},
        {200 * K, 80, Decision::Cut, 150 * K},
        {0, 40, Decision::Idle, 150 * K},
        {150 * K, 40, Decision::Grow, 166 * K, 0, true}}},
      {"without any round trip known a transfer is not held",
       {{100 * K, 40, Decision::Free, {}, 0, true}}},
      {"on a near path a transfer starts low too and quadruples while no queue shows",
       {{0, 5, Decision::Idle, {}},
        {64 * K, 5, Decision::Ramp, 256 * K, 0, true},
        {256 * K, 5, Decision::Ramp, 1024 * K},
        {1024 * K, 40, Decision::Cut, 768 * K}}},
      {"just over the near bound the start doubles",
       {{0, 5.5, Decision::Idle, {}}, {64 * K, 6, Decision::Ramp, 128 * K, 0, true}}},
      {"samples of no round trip are ignored",
       {{0, 40, Decision::Idle, {}}, {200 * K, 0, Decision::Idle, {}}, {200 * K, -1, Decision::Idle, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pace::FilePace p;
    auto now = t0;
    for (size_t k = 0; k < c.steps.size(); ++k) {
      SCOPED_TRACE(k);
      const auto& s = c.steps[k];
      if (s.begins) p.begin();
      if (s.bytes > 0) p.sent(now + 500ms, static_cast<uint64_t>(s.bytes));
      now += 1s;
      EXPECT_EQ(p.observe_rtt(now, s.rtt_ms, static_cast<uint64_t>(s.buffered)), s.decision);
      ASSERT_EQ(p.rate().has_value(), s.rate.has_value());
      if (s.rate) EXPECT_NEAR(*p.rate(), *s.rate, 1e-6);
    }
  }
}

// The lowest round trip counts for the last two minutes: a route that became
// slower is its new base after that, not a standing queue to cut for.
TEST(FilePace, TheBaseIsTheLowestOfTheLastBuckets) {
  pace::FilePace p;
  auto now = t0;
  EXPECT_EQ(p.observe_rtt(now, 40), Decision::Idle);
  const auto window = pace::kBucket * pace::kBaseBuckets;
  for (auto t = 1s; t <= window + pace::kBucket; t += 1s) {
    p.observe_rtt(now + t, 100);
    const bool expired = t >= window;
    EXPECT_DOUBLE_EQ(*p.base_rtt_ms(), expired ? 100 : 40) << t.count();
  }
  now += window + pace::kBucket + 1s;
  p.sent(now - 500ms, 100 * K);
  EXPECT_EQ(p.observe_rtt(now, 110), Decision::Free);
  // Within the window a lower sample takes over at once.
  EXPECT_EQ(p.observe_rtt(now + 1s, 60), Decision::Idle);
  EXPECT_DOUBLE_EQ(*p.base_rtt_ms(), 60);
}

// While limited, pieces are about 20 ms at the rate and leave at the rate,
// with a burst of that much allowed; without a limit nothing waits.
TEST(FilePace, PacesPiecesAtTheRate) {
  pace::FilePace p;
  EXPECT_EQ(p.piece(65536), 65536u);
  EXPECT_EQ(p.wait_before(t0, 65536), pace::Clock::duration::zero());

  auto now = t0;
  p.observe_rtt(now, 40);
  p.sent(now + 500ms, 400 * K);
  now += 1s;
  ASSERT_EQ(p.observe_rtt(now, 80), Decision::Cut);
  const double rate = *p.rate();  // 300 KiB/s
  const size_t piece = p.piece(65536);
  EXPECT_EQ(piece, static_cast<size_t>(rate * 0.02));
  EXPECT_EQ(p.piece(1000), 1000u);

  // Twenty pieces sent as soon as allowed: the cut holds the first for the
  // queue it saw (40 ms), and the last goes 19 pieces' time after it.
  auto at = now;
  for (int k = 0; k < 20; ++k) at += p.wait_before(at, piece);
  const double spent = std::chrono::duration<double>(at - now).count();
  EXPECT_NEAR(spent, 0.04 + 19 * piece / rate, 1e-3);
  // Later pieces again may go a burst early.
  at += 1s;
  EXPECT_EQ(p.wait_before(at, piece), pace::Clock::duration::zero());
  // Cut to the floor: pieces are never smaller than 4 KiB.
  for (int k = 0; k < 10; ++k) {
    p.sent(now + 500ms, 10 * K);
    now += 1s;
    p.observe_rtt(now, 500);
  }
  EXPECT_EQ(*p.rate(), pace::kMinRate);
  EXPECT_EQ(p.piece(65536), pace::kMinPiece);
}

// The vectors the page's pace meets too (tests/vectors/pace.json).
namespace {

std::string decision_text(Decision d) {
  switch (d) {
    case Decision::Idle: return "idle";
    case Decision::Free: return "free";
    case Decision::Cut: return "cut";
    case Decision::Hold: return "hold";
    case Decision::Grow: return "grow";
    case Decision::Lift: return "lift";
    case Decision::Ramp: return "ramp";
  }
  return "?";
}

void expect_optional(const nlohmann::json& want, std::optional<double> got, const char* what) {
  if (want.is_null()) {
    EXPECT_FALSE(got.has_value()) << what;
  } else {
    ASSERT_TRUE(got.has_value()) << what;
    const double w = want.get<double>();
    EXPECT_NEAR(*got, w, 1e-6 * std::max(1.0, w)) << what;
  }
}

}  // namespace

TEST(FilePace, MeetsTheVectorsSharedWithThePage) {
  std::ifstream in(VXR_PACE_VECTORS);
  ASSERT_TRUE(in) << VXR_PACE_VECTORS;
  const auto vectors = nlohmann::json::parse(in);
  ASSERT_FALSE(vectors["scenarios"].empty());
  for (const auto& s : vectors["scenarios"]) {
    SCOPED_TRACE(s["name"].get<std::string>());
    pace::FilePace p;
    size_t k = 0;
    for (const auto& step : s["steps"]) {
      SCOPED_TRACE("step " + std::to_string(k++));
      const auto at = t0 + std::chrono::duration_cast<pace::Clock::duration>(
                               std::chrono::duration<double, std::milli>(step["at"].get<double>()));
      const auto op = step["op"].get<std::string>();
      if (op == "begin") {
        p.begin();
      } else if (op == "sent") {
        p.sent(at, step["bytes"].get<uint64_t>());
      } else if (op == "rtt") {
        const auto d = p.observe_rtt(at, step["rtt"].get<double>(), step.value("buffered", uint64_t{0}));
        EXPECT_EQ(decision_text(d), step["decision"].get<std::string>());
      } else if (op == "wait") {
        const auto wait = p.wait_before(at, step["bytes"].get<uint64_t>());
        const double wait_ms = std::chrono::duration<double, std::milli>(wait).count();
        EXPECT_NEAR(wait_ms, step["wait_ms"].get<double>(), 1e-3);
      } else if (op == "piece") {
        EXPECT_EQ(p.piece(step["largest"].get<size_t>()), step["piece"].get<size_t>());
      } else {
        FAIL() << "unknown step " << op;
      }
      if (step.contains("rate")) expect_optional(step["rate"], p.rate(), "rate");
      if (step.contains("base")) expect_optional(step["base"], p.base_rtt_ms(), "base");
    }
  }
}
