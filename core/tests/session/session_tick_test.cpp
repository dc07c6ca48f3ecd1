// The once-a-second step of a running session against the scripted stack and
// the in-memory platform: its timer, the statistics and route, the host
// screen's state, the watchdogs, the desktop picture and a display that
// changes size under the session.
#include "session/engine.h"

#include "log_capture.h"
#include "session_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace vxr::test::session_harness;
using vxr::test::MemoryPlatform;

// Pushes a frame to every running capture every few milliseconds while alive.
class FramePusher {
 public:
  FramePusher(std::shared_ptr<MemoryPlatform> platform, std::shared_ptr<rt::Clock> clock)
      : thread_([platform, clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto frame = MemoryPlatform::make_frame(1920, 1080);
            frame.captured_at = clock->now();
            platform->push_frame(frame);
            std::this_thread::sleep_for(5ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

size_t count_lines(const std::string& part) {
  size_t n = 0;
  for (const auto& line : vxr::test::log_lines())
    if (line.message.find(part) != std::string::npos) ++n;
  return n;
}

template <class N>
std::vector<N> notes_of(Harness& h) {
  std::vector<N> out;
  for (auto& n : h.notes())
    if (auto* x = std::get_if<N>(&n)) out.push_back(*x);
  return out;
}

// A session on the harness's clock (ten times real time unless the options
// bring a manual clock), authorised, first tick done.
struct Running {
  explicit Running(HarnessOptions o = {})
      : h(std::move(o)), manual(std::dynamic_pointer_cast<rt::ManualClock>(h.clock)) {
    control = h.connect();
    h.cmds.send(s::cmd::Authorized{perm()});
    EXPECT_TRUE(eventually([&] { return !Harness::messages(*control, "stats").empty(); }));
  }
  // Waits until `n` more ticks have sent their statistics; on a manual clock
  // it moves the clock a second for each.
  void ticks(size_t n) {
    auto sent = [&] { return Harness::messages(*control, "stats").size(); };
    if (!manual) {
      const size_t target = sent() + n;
      EXPECT_TRUE(eventually([&] { return sent() >= target; }));
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t target = sent() + 1;
      manual->advance(1s);
      EXPECT_TRUE(eventually([&] { return sent() >= target; }));
    }
  }
  Harness h;
  std::shared_ptr<rt::ManualClock> manual;
  std::shared_ptr<ScriptedChannel> control;
};

TEST(SessionTick, PeriodOnTheEngineClockWithOneStatisticsReadPerTick) {
  vxr::test::clear_log();
  auto clock = std::make_shared<rt::ManualClock>();
  Harness h(HarnessOptions::timed_by(clock));
  auto control = h.connect();
  auto peer = h.stack->peer();
  w::StatsReport report;
  report.transports.push_back({"t1", "p1", "", "", ""});
  report.pairs.push_back({"p1", "l1", "r1", false});
  report.candidates.push_back({"l1", "host", "udp", "unspecified", "127.0.0.1", 5000, ""});
  report.candidates.push_back({"r1", "relay", "udp", "udp", "127.0.0.2", 5001, ""});
  report.remote_inbound.push_back({1, 0.05, 0.0, 0, 0.0, std::nullopt});
  peer->set_stats(report);

  auto stats = [&] { return Harness::messages(*control, "stats"); };
  // `n` ticks in all, and the loop waits for the next one a second on.
  auto settle = [&](size_t n) {
    EXPECT_TRUE(eventually([&] { return stats().size() >= n; })) << "waiting for " << n;
    EXPECT_TRUE(vxr::test::waits_until(*clock, clock->now() + 1s)) << "after " << n;
    EXPECT_EQ(stats().size(), n);
  };
  // No video, no tick; and the seconds without video are not caught up later.
  // The loop waits for commands only; a chat it passes on shows it has
  // looked at the moved clock.
  clock->advance(10s);
  h.cmds.send(s::cmd::Chat{"after ten seconds"});
  EXPECT_TRUE(eventually([&] { return !Harness::messages(*control, "chat").empty(); }));
  EXPECT_EQ(peer->stats_reads(), 0u);
  h.cmds.send(s::cmd::Authorized{perm()});
  settle(1);  // due at once
  h.cmds.send(s::cmd::Quality{{}});
  settle(2);  // a quality request makes the next tick due at once
  clock->advance(1s);
  settle(3);
  clock->advance(3s);
  settle(6);  // missed ticks follow each other without waiting
  EXPECT_EQ(peer->stats_reads(), 6u);

  EXPECT_EQ(stats().back()["rtt_ms"], 50.0);
  // The statistics line is logged on the first tick only (then every 30th).
  EXPECT_EQ(count_lines(" dosylanie qp "), 1u);
  EXPECT_TRUE(vxr::test::logged_containing("sesja s-1: \"\" 0x0 0.0fps 0kb/s cel "));

  auto summary = h.close_for_summary(*control);
  EXPECT_EQ(
      summary["route"],
      (Value{{"dtls_cipher", ""},
             {"local", {{"protocol", "udp"}, {"relay_protocol", "unspecified"}, {"type", "host"}}},
             {"relay", true},
             {"remote", {{"protocol", "udp"}, {"relay_protocol", "udp"}, {"type", "relay"}}},
             {"srtp_cipher", ""},
             {"tls_version", ""}}));
  clock->advance(2s);  // the clipboard watcher sees the session closed and ends
}

// A statistics request that hangs holds a tick for kStatsLimit at most: the
// tick goes on without the report, the next ones make no request beside the
// hung one, commands are still taken (Close too), and the ticks read
// statistics again once the request has answered.
TEST(SessionTick, AHungStatisticsRequestHoldsNeitherTheTicksNorClose) {
  vxr::test::clear_log();
  Running r(HarnessOptions::timed_by(std::make_shared<rt::ManualClock>()));
  auto& clock = *r.manual;
  auto peer = r.h.stack->peer();
  auto stats = [&] { return Harness::messages(*r.control, "stats").size(); };
  // However the test ends, the request answers before the session ends.
  struct Release {
    vxr::test::ScriptedPeer& peer;
    ~Release() { peer.hold_stats = false; }
  } release{*peer};
  peer->hold_stats = true;
  const size_t reads = peer->stats_reads();
  const size_t before = stats();
  clock.advance(1s);
  ASSERT_TRUE(vxr::test::waits_until(clock, clock.now() + s::kStatsLimit));
  EXPECT_EQ(peer->stats_reads(), reads + 1);
  EXPECT_EQ(stats(), before);
  clock.advance(s::kStatsLimit);
  ASSERT_TRUE(eventually([&] { return stats() > before; }));
  EXPECT_TRUE(vxr::test::logged("sesja s-1: statystyki WebRTC bez odpowiedzi w ciagu 5 s"));
  r.ticks(3);
  EXPECT_EQ(peer->stats_reads(), reads + 1) << "a second request beside the hung one";
  r.h.cmds.send(s::cmd::Chat{"still taking commands"});
  EXPECT_TRUE(eventually([&] { return !Harness::messages(*r.control, "chat").empty(); }));

  peer->hold_stats = false;
  EXPECT_TRUE(eventually([&] {
    clock.advance(1s);
    return peer->stats_reads() > reads + 1;
  }));

  // Hung again, with Close waiting behind the tick.
  peer->hold_stats = true;
  const size_t held = peer->stats_reads();
  ASSERT_TRUE(eventually([&] {
    clock.advance(1s);
    return peer->stats_reads() > held;
  }));
  r.h.cmds.send(s::cmd::Close{});
  EXPECT_TRUE(eventually([&] { return r.h.pass_time(), r.h.closed(); }));
}

// The estimate follows the loss between the viewer's two latest reports on
// the video stream (their own fraction reads 0 here, as this viewer's do
// under heavy loss), no new report changes nothing, and the peer is told
// every plan's rate.
TEST(SessionTick, TheEstimateIsFedTheLossBetweenReportsAndThePeerThePlannedRate) {
  Running r(HarnessOptions::timed_by(std::make_shared<rt::ManualClock>()));
  auto peer = r.h.stack->peer();
  const uint32_t video = peer->config().video.ssrc;
  auto report = [&](int64_t lost, uint64_t seq, uint64_t bytes) {
    w::StatsReport rep;
    rep.remote_inbound.push_back({9, 0.043, 0.0, 0, 0.0, 77});  // another stream's, first
    rep.remote_inbound.push_back({video, 0.043, 0.0, lost, 0.0, seq});
    rep.outbound.push_back({video, 0, bytes, 0, 0, 0});
    return rep;
  };
  auto last = [&] { return Harness::messages(*r.control, "stats").back(); };
  peer->set_stats(report(4, 1000, 10'000));
  r.ticks(1);
  const double seeded = last()["target_bitrate"].get<double>();
  EXPECT_EQ(last()["loss"], 0.0);
  peer->set_stats(report(104, 1200, 260'000));  // half of 200 lost; 2 Mbit/s sent
  r.ticks(1);
  EXPECT_EQ(last()["loss"], 0.5);
  EXPECT_NEAR(last()["target_bitrate"].get<double>(), seeded * 0.7, 1.0);
  EXPECT_EQ(peer->send_rate(), last()["target_bitrate"].get<uint32_t>());
  r.ticks(2);  // the same report again: no new loss figure, no change
  EXPECT_NEAR(last()["target_bitrate"].get<double>(), seeded * 0.7, 1.0);
  EXPECT_EQ(peer->send_rate(), last()["target_bitrate"].get<uint32_t>());
}

TEST(SessionTick, HostScreenStateIsAnnouncedOnChange) {
  struct Case {
    const char* name;
    std::optional<std::string> at_start;
    std::vector<std::string> announced;  // "host_state" values after the first ticks
  };
  const Case cases[] = {
      {"normal", std::nullopt, {}},
      {"locked before the session", "locked", {"locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto platform = std::make_shared<MemoryPlatform>();
    platform->set_host_state(c.at_start);
    Running r(HarnessOptions::on(platform));
    r.ticks(2);
    std::vector<std::string> got;
    for (auto& m : Harness::messages(*r.control, "host_state")) {
      got.push_back(m["state"]);
      EXPECT_EQ(m["cad"], false);
    }
    EXPECT_EQ(got, c.announced);
  }
}

TEST(SessionTick, SleepingDisplayIsWokenEveryFiveSecondsAndRecapturedWhenBack) {
  vxr::test::clear_log();
  Running r;
  auto& platform = *r.h.platform;
  r.h.platform->set_host_state("display_off");
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*r.control, "host_state").empty(); }));
  const auto since = r.h.clock->now();
  r.ticks(12);
  const double elapsed = rt::elapsed_secs(since, r.h.clock->now());
  EXPECT_GE(platform.wakes(), 2);
  EXPECT_LE(platform.wakes(), static_cast<int>(elapsed / 5) + 1);
  EXPECT_EQ(Harness::messages(*r.control, "host_state").size(), 1u);
  EXPECT_TRUE(vxr::test::logged("sesja s-1: stan ekranu hosta Some(\"display_off\")"));

  // The screen comes back; the capture restarted for it fails once, which
  // is not reported, and the next tick's capture check starts it again.
  const auto captures = platform.capture_requests().size();
  platform.fail_next_capture("still dark");
  platform.set_host_state(std::nullopt);
  ASSERT_TRUE(eventually([&] { return Harness::messages(*r.control, "host_state").size() == 2; }));
  EXPECT_EQ(Harness::messages(*r.control, "host_state").back()["state"], "normal");
  EXPECT_TRUE(vxr::test::logged("sesja s-1: stan ekranu hosta None"));
  const int wakes = platform.wakes();
  r.ticks(6);
  EXPECT_EQ(platform.wakes(), wakes);
  EXPECT_GE(platform.capture_requests().size(), captures + 2);
  EXPECT_EQ(platform.captures_running(), 1u);
  for (auto& n : notes_of<s::note::CaptureError>(r.h)) EXPECT_NE(n.message, "still dark");
}

TEST(SessionTick, WatchdogsReportAStalledCaptureOrEncoderOnce) {
  enum class Frames { None, Always, AfterCaptureFailed, FirstSecond };
  struct Case {
    const char* name;
    Frames frames;
    bool encoder_empty;
    std::optional<std::string> capture_error;
    std::vector<std::pair<std::string, std::string>> reports;  // code, msg
  };
  const Case cases[] = {
      {"capture stalls",
       Frames::None,
       false,
       std::nullopt,
       {{"capture_failed", "no frames from screen capture"}}},
      {"capture died with a text",
       Frames::None,
       false,
       "display unplugged",
       {{"capture_failed", "display unplugged"}}},
      {"encoder stalls",
       Frames::Always,
       true,
       std::nullopt,
       {{"encode_failed", "encoder fake produced no frames"}}},
      {"capture first, then the encoder",
       Frames::AfterCaptureFailed,
       true,
       std::nullopt,
       {{"capture_failed", "no frames from screen capture"},
        {"encode_failed", "encoder fake produced no frames"}}},
      {"frames flow", Frames::Always, false, std::nullopt, {}},
      {"frames were sent, then everything stalls", Frames::FirstSecond, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxr::test::clear_log();
    auto platform = std::make_shared<MemoryPlatform>();
    platform->set_capture_error(c.capture_error);
    // The watchdogs' seconds pass only once the frames a case pushes have
    // reached the encoder (or the viewer), however late they start.
    auto o = HarnessOptions::on(platform);
    o.clock = std::make_shared<rt::ManualClock>();
    std::optional<FramePusher> pusher;
    Running r(std::move(o));
    r.h.script->empty = c.encoder_empty;
    auto errors = [&] { return Harness::messages(*r.control, "error"); };
    auto push_frames = [&] {
      const size_t encodes = r.h.script->calls().size();
      pusher.emplace(platform, r.h.clock);
      if (c.encoder_empty) return eventually([&] { return r.h.script->calls().size() > encodes; });
      return eventually([&] { return r.h.stack->peer()->units() > 0; });
    };
    if (c.frames == Frames::Always || c.frames == Frames::FirstSecond) {
      ASSERT_TRUE(push_frames());
    }
    if (c.frames == Frames::FirstSecond) {
      r.ticks(1);
      pusher.reset();
      r.h.script->empty = true;
    }
    if (c.frames == Frames::AfterCaptureFailed) {
      for (int i = 0; i < 10 && errors().empty(); ++i) r.ticks(1);
      ASSERT_FALSE(errors().empty());
      ASSERT_TRUE(push_frames());
    }
    // Long enough for every report and for repeats that must not come.
    r.ticks(7);
    pusher.reset();

    std::vector<std::pair<std::string, std::string>> got;
    for (auto& e : errors()) got.emplace_back(e["code"], e["msg"]);
    EXPECT_EQ(got, c.reports);
    size_t capture_reports = 0;
    for (auto& [code, msg] : c.reports) {
      EXPECT_EQ(count_lines("sesja s-1: " + code + ": " + msg), 1u) << code;
      if (code == "capture_failed") ++capture_reports;
    }
    EXPECT_EQ(notes_of<s::note::CaptureError>(r.h).size(), capture_reports);
  }
}

TEST(SessionTick, SourceSizeChangeIsLoggedOnceAndRecaptured) {
  vxr::test::clear_log();
  Running r;
  auto& platform = *r.h.platform;
  const auto captures = platform.capture_requests().size();
  platform.set_screens({{0, 1280, 720, "Display 1"}});
  ASSERT_TRUE(
      eventually([&] { return vxr::test::logged("sesja s-1: ekran 0 ma teraz 1280x720"); }));
  r.ticks(3);
  EXPECT_EQ(count_lines("ma teraz"), 1u);
  auto requests = platform.capture_requests();
  ASSERT_GT(requests.size(), captures);
  EXPECT_EQ(requests.back().screen, 0u);
  EXPECT_LE(requests.back().max_width, 1280u);
}

TEST(SessionTick, ForcedDesktopPictureIsSharedBetweenSessions) {
  auto platform = std::make_shared<MemoryPlatform>();
  auto first = std::make_unique<Running>(HarnessOptions::on(platform, "s-a"));
  auto second = std::make_unique<Running>(HarnessOptions::on(platform, "s-b"));
  for (auto* r : {first.get(), second.get()}) {
    r->h.cmds.send(s::cmd::Wallpaper{true});
    ASSERT_TRUE(eventually([&] { return !Harness::messages(*r->control, "wallpaper").empty(); }));
    EXPECT_EQ(Harness::messages(*r->control, "wallpaper").back(),
              (Value{{"t", "wallpaper"}, {"hidden", true}, {"auto", false}}));
    auto notes = notes_of<s::note::Wallpaper>(r->h);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].hidden);
  }
  EXPECT_EQ(platform->hide_calls(), 1);
  first->ticks(2);
  EXPECT_EQ(Harness::messages(*first->control, "wallpaper").size(), 1u);

  first->h.close_for_summary(*first->control);
  EXPECT_EQ(platform->wallpaper_hidden(), 1);
  second->h.close_for_summary(*second->control);
  EXPECT_EQ(platform->wallpaper_hidden(), 0);
}

TEST(SessionTick, FailedHidingWarnsOnceAndWaitsForTheViewer) {
  vxr::test::clear_log();
  Running r;
  auto& platform = *r.h.platform;
  platform.fail_hide_wallpaper("not a plain picture");
  r.h.cmds.send(s::cmd::Wallpaper{true});
  ASSERT_TRUE(eventually([&] { return platform.hide_calls() == 1; }));
  r.ticks(3);  // the forced wish stands, but no retry
  EXPECT_EQ(platform.hide_calls(), 1);
  EXPECT_EQ(count_lines("sesja s-1: ukrycie tapety: not a plain picture"), 1u);
  EXPECT_TRUE(Harness::messages(*r.control, "wallpaper").empty());

  platform.fail_hide_wallpaper(std::nullopt);
  r.h.cmds.send(s::cmd::Wallpaper{true});
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*r.control, "wallpaper").empty(); }));
  EXPECT_EQ(platform.hide_calls(), 2);
  EXPECT_EQ(platform.wallpaper_hidden(), 1);
  EXPECT_TRUE(vxr::test::logged("sesja s-1: tapeta ukryta"));

  r.h.cmds.send(s::cmd::Wallpaper{false});
  ASSERT_TRUE(eventually([&] { return Harness::messages(*r.control, "wallpaper").size() == 2; }));
  EXPECT_EQ(Harness::messages(*r.control, "wallpaper").back()["hidden"], false);
  EXPECT_EQ(platform.wallpaper_hidden(), 0);
}

}  // namespace
