/*
 * Feeds a session log from a hand-moved clock and compares the JSON summary and the stored events
 * with exact expected values. Statistics messages go in through observe, which both thins them
 * into a series of points and notes changes of the stream; routes and other events have their own
 * entry calls, and summary builds one document from all of it. Time passes only where a test
 * advances the clock, so the order of advance and observe calls decides which points exist and
 * what times they carry. The last tests cover trimming to a byte limit and the rounding of halves.
 */
#include "session/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vxr::core::summary {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Builds a statistics message as observe takes it: bitrate in bits per second, loss as a fraction
// of one. The round trip is a Value rather than a double so that a test can pass null for a time
// not yet measured.
Value stats(double fps, double bitrate, Value rtt, double loss, uint64_t w = 1280,
            uint64_t h = 720) {
  return Value{{"t", "stats"}, {"fps", fps},   {"bitrate", bitrate}, {"rtt_ms", rtt},
               {"loss", loss}, {"w", w},       {"h", h},             {"mode", "auto"},
               {"encoder", "openh264"}};
}

class SessionLogTest : public ::testing::Test {
 protected:
  // Must stay declared above log: members are initialised in declaration order, and log is built
  // from this pointer.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  SessionLog log{clock};
};

// Times count from the log's construction, not from the first statistics, hence 1.3 for the first
// point. The second call comes 4 s after it and leaves no point, so its 20 fps appears nowhere in
// the series; the third, at 6.3 s, does.
TEST_F(SessionLogTest, FirstStatisticsGiveOnePointAtOnceAndTheNextFiveSecondsLater) {
  clock->advance(1300ms);
  log.observe(stats(30, 2'000'400, 12.0, 0.0125), 1920, 1080);
  clock->advance(4s);
  log.observe(stats(20, 1'000'000, 12.0, 0), 1920, 1080);  // under 5 whole seconds: no sample
  clock->advance(1s);
  log.observe(stats(10, 1'000'000, nullptr, 0), 1920, 1080);
  auto s = log.summary("s1");
  EXPECT_EQ(s["samples"]["t"], (Value{1.3, 6.3}));
  EXPECT_EQ(s["samples"]["fps"], (Value{30.0, 10.0}));
  EXPECT_EQ(s["samples"]["kbps"], (Value{2000.0, 1000.0}));
  EXPECT_EQ(s["samples"]["rtt_ms"], (Value{12.0, nullptr}));
  // A loss of 0.0125 is 1.25 percent, and the half rounds up to 1.3.
  EXPECT_EQ(s["samples"]["loss_pct"], (Value{1.3, 0.0}));
  EXPECT_EQ(s["samples"]["w"], (Value{1280.0, 1280.0}));
  EXPECT_EQ(s["stats"]["rtt_ms"], (Value{{"min", 12.0}, {"avg", 12.0}, {"max", 12.0}, {"p95", 12.0}}));
  EXPECT_EQ(s["sample_every_s"], 5);
}

TEST_F(SessionLogTest, SummaryWithoutStatisticsHasEmptyArraysAndNullStats) {
  clock->advance(2500ms);
  auto s = log.summary("abc");
  EXPECT_EQ(s["t"], "session_summary");
  EXPECT_EQ(s["v"], 1);
  EXPECT_EQ(s["session"], "abc");
  // Unix seconds of the start, unmoved by the 2.5 s the clock has advanced since.
  EXPECT_EQ(s["started_at"], 1'700'000'000);
  EXPECT_EQ(s["duration_s"], 2.5);
  EXPECT_EQ(s["route"], nullptr);
  for (auto name : {"fps", "kbps", "rtt_ms", "loss_pct"}) {
    EXPECT_TRUE(s["stats"][name].is_null()) << name;
  }
  for (auto name : {"t", "fps", "kbps", "rtt_ms", "loss_pct", "w", "h"}) {
    EXPECT_EQ(s["samples"][name], Value::array()) << name;
  }
  // Keys in ascending byte order.
  EXPECT_EQ(json::dump(s).substr(0, 15), "{\"duration_s\":2");
}

// Points 5 s apart are merged in pairs once there are 721 of them: 360 pairs and one left over
// make 361. Each pair of 10 and 20 fps becomes 15, and a pair whose round trips are both null
// stays null.
TEST_F(SessionLogTest, SeventhHundredTwentyFirstPointHalvesTheSeries) {
  for (int i = 0; i < 721; ++i) {
    log.observe(stats(i % 2 ? 20 : 10, 1e6, nullptr, 0), 1920, 1080);
    clock->advance(5s);
  }
  EXPECT_EQ(log.times().size(), 361u);
  EXPECT_EQ(log.sample_every(), 2u);
  auto s = log.summary("s");
  EXPECT_EQ(s["sample_every_s"], 10);
  EXPECT_EQ(s["samples"]["t"][1], 10.0);  // the earlier half's time
  EXPECT_EQ(s["samples"]["fps"][0], 15.0);
  EXPECT_EQ(s["samples"]["fps"][360], 10.0);  // the last point had no partner
  EXPECT_EQ(s["samples"]["rtt_ms"][0], nullptr);
  EXPECT_EQ(s["stats"]["rtt_ms"], nullptr);
  // Two raw samples per point from now on.
  log.observe(stats(40, 1e6, nullptr, 0), 1920, 1080);
  // The 40 fps reading alone adds no point, as a point now needs two; the 60 that follows
  // completes it, giving the mean of 50.
  clock->advance(5s);
  EXPECT_EQ(log.times().size(), 361u);
  log.observe(stats(60, 1e6, nullptr, 0), 1920, 1080);
  EXPECT_EQ(log.times().size(), 362u);
  EXPECT_EQ(log.summary("s")["samples"]["fps"][361], 50.0);
}

// The values are 1 to n, so each value equals its rank and the expected figure is the rank itself:
// 0.95 * 21 = 19.95 rounds up to 20, while 0.95 * 20 is exactly 19.
TEST(SessionLogPercentile, P95Positions) {
  struct Case {
    int n;
    double p95;
  };
  const Case cases[] = {{1, 1}, {20, 19}, {21, 20}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto clock = std::make_shared<runtime::ManualClock>();
    SessionLog log(clock);
    for (int i = c.n; i >= 1; --i) {  // out of order: the summary sorts
      log.observe(stats(i, 1e6, 1.0, 0), 1, 1);
      clock->advance(5s);
    }
    auto fps = log.summary("s")["stats"]["fps"];
    EXPECT_EQ(fps["p95"], c.p95);
    EXPECT_EQ(fps["min"], 1.0);
    EXPECT_EQ(fps["max"], static_cast<double>(c.n));
  }
}

// The clock never moves here, so stream events do not depend on the five-second sampling. Zero
// width records no event but still replaces the remembered key, which is why returning to 1280
// counts as a change.
TEST_F(SessionLogTest, StreamEventsOnEveryKeyChangeButNotForZeroWidth) {
  auto st = stats(30, 1e6, 1.0, 0);
  log.observe(st, 1920, 1080);
  log.observe(st, 1920, 1080);
  st["encoder"] = "videotoolbox";
  log.observe(st, 1920, 1080);
  st["w"] = 0;
  log.observe(st, 1920, 1080);
  st["w"] = 1280;  // back to the second key: differs from the stored zero key
  log.observe(st, 1920, 1080);
  const auto& ev = log.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["kind"], "stream");
  EXPECT_EQ(ev[0]["encoder"], "openh264");
  EXPECT_EQ(ev[0]["src_w"], 1920);
  EXPECT_EQ(ev[1]["encoder"], "videotoolbox");
  EXPECT_EQ(ev[2]["w"], 1280);
}

// Only the step from a to b leaves an event. The null that follows neither adds one nor clears the
// route, so the summary still reports b.
TEST_F(SessionLogTest, FirstRouteSilentLaterChangeRecordedNullKeeps) {
  Value a{{"relay", false}, {"local", nullptr}};
  Value b{{"relay", true}, {"local", nullptr}};
  log.set_route(a);
  log.set_route(a);
  EXPECT_TRUE(log.events().empty());
  log.set_route(b);
  log.set_route(nullptr);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0]["kind"], "route");
  EXPECT_EQ(log.events()[0]["relay"], true);
  EXPECT_EQ(log.summary("s")["route"], b);
}

// A "kind" inside the members replaces the name passed to the call, so the "screen" event is
// stored as "override". event_at takes Unix milliseconds: 2 s after the start falls between the
// events at 1 s and 3 s and is placed there, though it was added last.
TEST_F(SessionLogTest, EventsTakeObjectMembersAndTransfersSortIntoTimeOrder) {
  clock->advance(1s);
  log.event("authorized", Value{{"perm", Value{{"input", true}}}});
  clock->advance(2s);
  log.event("screen", Value{{"id", 1}, {"kind", "override"}});
  log.event("reconnect", Value::array({1, 2}));  // not an object: only t_s and kind
  log.event_at(1'700'000'000'000 + 2'000, "transfer", Value{{"id", 4}});
  log.event_at(1'699'000'000'000, "transfer", Value{{"id", 3}});  // before the start: 0
  const auto& ev = log.events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0]["id"], 3);
  EXPECT_EQ(ev[0]["t_s"], 0.0);
  EXPECT_EQ(ev[1]["kind"], "authorized");
  EXPECT_EQ(ev[2]["id"], 4);
  EXPECT_EQ(ev[2]["t_s"], 2.0);
  EXPECT_EQ(ev[3]["kind"], "override");
  EXPECT_EQ(ev[4], (Value{{"t_s", 3.0}, {"kind", "reconnect"}}));
}

// The summary's text stays within its bound whatever the events: those that
// do not fit are left out from the middle, so the first and the last stay;
// one too large at either end is left out alone.
TEST_F(SessionLogTest, EventsThatWouldNotFitAreLeftOutFromTheMiddle) {
  auto filled = [&](size_t n, const std::vector<size_t>& huge) {
    auto l = std::make_unique<SessionLog>(clock);
    for (size_t i = 0; i < n; ++i) {
      // 5000 characters exceed the 2000-byte limit on their own, so such an event can never be
      // kept.
      const size_t size = std::count(huge.begin(), huge.end(), i) ? 5000 : 100;
      l->event("reconnect", Value{{"i", i}, {"filler", std::string(size, 'x')}});
    }
    return l;
  };
  auto ids = [](const Value& summary) {
    std::vector<size_t> out;
    for (const auto& e : summary["events"]) out.push_back(e["i"].get<size_t>());
    return out;
  };
  struct Case {
    const char* name;
    size_t events;
    std::vector<size_t> huge;  // events of 5000 characters instead of 100
    size_t max_bytes;
    std::vector<size_t> kept;
  };
  // The kept ids are those found by taking events in turn from the front and the back until the
  // next does not fit: 0, 39, 1, 38 and so on to 5 makes eleven. With event 0 too large the turns
  // go on without it, and 34 takes the freed room.
  const Case cases[] = {
      {"all fit", 3, {}, 2000, {0, 1, 2}},
      {"the middle goes", 40, {}, 2000, {0, 1, 2, 3, 4, 5, 35, 36, 37, 38, 39}},
      {"a huge first event", 40, {0}, 2000, {1, 2, 3, 4, 5, 34, 35, 36, 37, 38, 39}},
      {"a huge last event", 40, {39}, 2000, {0, 1, 2, 3, 4, 5, 34, 35, 36, 37, 38}},
      {"no room for any", 3, {}, 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = filled(c.events, c.huge);
    auto summary = l->summary("s", c.max_bytes);
    // The limit covers the whole dumped summary, not just its events.
    EXPECT_LE(json::dump(summary).size(), c.max_bytes);
    EXPECT_EQ(ids(summary), c.kept);
    EXPECT_EQ(summary["t"], "session_summary");
  }
  // The log itself keeps every event.
  auto l = filled(40, {});
  (void)l->summary("s", 2000);
  EXPECT_EQ(l->events().size(), 40u);
}

// 0.25 is exact in binary, so it is a true tie, which rounding to even would turn into 0.2.
// Without a second argument one decimal is kept.
TEST(RoundTo, HalvesAwayFromZero) {
  EXPECT_EQ(round_to(0.25), 0.3);
  EXPECT_EQ(round_to(-0.25), -0.3);
  EXPECT_EQ(round_to(0.0125, 3), 0.013);
}

}  // namespace
}  // namespace vxr::core::summary
