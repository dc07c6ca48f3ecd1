#include "video/pump.h"

#include "eventually.h"
#include "fake_encoder.h"
#include "video/h264.h"
#include "video/keyframe.h"
#include "log_capture.h"
#include "memory_platform.h"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace pump = vxr::core::pump;
namespace enc = vxr::core::encoder;
namespace rt = vxr::core::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vxr::test::FakeScript;
using vxr::test::eventually;

namespace {

class RecordingSink final : public pump::TrackSink {
 public:
  std::expected<void, std::string> write_sample(const vxr::core::webrtc::AccessUnit& s) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected("refused");
    samples_.push_back(s);
    return {};
  }
  std::vector<vxr::core::webrtc::AccessUnit> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  void refuse(bool r) {
    std::lock_guard lock(mutex_);
    refuse_ = r;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<vxr::core::webrtc::AccessUnit> samples_;
  bool refuse_ = false;
};

class PumpTest : public testing::Test {
 protected:
  void SetUp() override {
    vxr::test::clear_log();
    platform->set_screens({{0, 640, 360, "Display 1"}});
  }
  void TearDown() override {
    pump.reset();
    sink.reset();
    run_io();
    // The writer lets go of the sink only after the encoder thread has ended.
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    work.reset();
    if (io_thread.joinable()) io_thread.join();
  }

  // The writer runs once the runtime does; tests that stall it call this later.
  void run_io() {
    if (!io_thread.joinable()) io_thread = std::thread([this] { io.run(); });
  }

  // Fakes from `script`: hardware as asked, working or not.
  pump::EncoderSource fake_source(bool hw_allowed, bool hardware_works, bool hardware_present = false) {
    pump::EncoderSource s;
    s.create = [script = script, hardware_works, attempts = attempts](const enc::EncoderParams& p, bool hw) {
      return enc::create(p, hw, vxr::test::fake_backends(script, hardware_works, attempts.get()));
    };
    s.hw_allowed = [hw_allowed] { return hw_allowed; };
    s.hardware_present = [hardware_present] { return hardware_present; };
    return s;
  }

  // On the fixture's manual clock unless a test gives its own: the loop's
  // timed work (the still-screen refresh 300 ms after the last new frame)
  // then never falls due between two frames of a slow test thread.
  void start(pump::EncoderSource source, std::shared_ptr<const rt::Clock> clock = nullptr,
             bool io_now = true) {
    if (clock) clock_ = clock;
    clock = clock_;
    ctl->set_plan(plan);
    watch = sink;
    pump::PumpOptions options;
    options.clock = clock;
    options.encoders = std::move(source);
    options.prepared = std::move(prepared);
    options.threads = threads;
    options.prepared_capture = std::move(prepared_capture);
    auto started = pump::VideoPump::start(platform, ctl, sink, enc::Profile::High, io.get_executor(),
                                          std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    pump.emplace(std::move(*started));
    if (io_now) run_io();
  }

  // A frame captured now on the pump's clock, told apart by its width.
  vxr::test::MemoryPlatform::Frame frame(uint32_t w = 640, uint32_t h = 360) {
    auto f = vxr::test::MemoryPlatform::make_frame(w, h);
    f.captured_at = clock_->now();
    return f;
  }

  uint64_t encoded() const { return ctl->stats().encoded_frames; }
  size_t calls() const { return script->calls().size(); }

  // Delivers a frame and waits until the encoder has taken it into an encode.
  void encode_one(vxr::test::MemoryPlatform::Frame f) {
    const size_t before = calls();
    ctl->deliver(std::move(f));
    ASSERT_TRUE(eventually([&] { return calls() > before; }));
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread;
  std::shared_ptr<vxr::test::MemoryPlatform> platform = std::make_shared<vxr::test::MemoryPlatform>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::weak_ptr<RecordingSink> watch;
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::shared_ptr<std::vector<std::string>> attempts = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<pump::PumpCtl> ctl = pump::PumpCtl::create(640);
  vxr::core::quality::Plan plan = [] {
    vxr::core::quality::Plan p;
    p.max_qp = 36;
    p.bitrate = 2'000'000;
    p.fps = 1000;  // every new frame is due at once
    p.width = 640;
    return p;
  }();
  std::shared_ptr<const rt::Clock> clock_ = std::make_shared<rt::ManualClock>();
  std::optional<pump::VideoPump> pump;
  std::shared_ptr<pump::PreparedEncoder> prepared;  // handed to the next start()
  std::shared_ptr<pump::PreparedCapture> prepared_capture;  // likewise
  std::shared_ptr<pump::EncoderThreads> threads = std::make_shared<pump::EncoderThreads>();
};

}  // namespace

TEST_F(PumpTest, FramesFlowFromTheCaptureToTheTrack) {
  start(fake_source(true, false));
  ASSERT_TRUE(pump->start_capture().has_value());
  ASSERT_EQ(platform->capture_requests().size(), 1u);
  EXPECT_EQ(platform->capture_requests()[0].fps, 60u);
  EXPECT_EQ(platform->capture_requests()[0].max_width, 640u);
  for (int i = 0; i < 3; ++i) {
    const size_t before = calls();
    platform->push_frame(frame());
    ASSERT_TRUE(eventually([&] { return calls() > before; }));
  }
  ASSERT_TRUE(eventually([&] { return sink->samples().size() >= 3; }));
  const auto calls = script->calls();
  EXPECT_TRUE(calls[0].force);  // the first frame of an encoder
  EXPECT_FALSE(calls[1].force);
  for (const auto& c : calls) EXPECT_EQ(c.thread, "vxr-encoder");
  EXPECT_TRUE(vxr::test::logged("koder openh264 640x360 High"));
  EXPECT_TRUE(vxr::test::logged("VideoToolbox niedostepny: no hardware"));

  const auto samples = sink->samples();
  EXPECT_EQ(samples[0].duration, 33ms);
  // The encoder's key-frame bit travels with the unit.
  EXPECT_TRUE(samples[0].keyframe);
  EXPECT_FALSE(samples[1].keyframe);
  EXPECT_EQ(samples[0].bytes, vxr::test::fake_access_unit(true));
  EXPECT_EQ(samples[1].bytes, vxr::test::fake_access_unit(false));

  const auto s = ctl->stats();
  EXPECT_EQ(s.encoder, "openh264");
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 360u);
  EXPECT_EQ(s.captured_frames, 3u);
  EXPECT_EQ(s.encoded_frames, 3u);
  EXPECT_EQ(s.written_frames, 3u);
  EXPECT_EQ(s.encoded_bytes, vxr::test::fake_access_unit(true).size() + 2 * vxr::test::fake_access_unit(false).size());
  EXPECT_EQ(s.qp_sum, 90u);
  EXPECT_EQ(s.qp_count, 3u);
  EXPECT_EQ(s.qp_min, 30u);
  EXPECT_EQ(s.qp_max, 30u);
  EXPECT_EQ(s.refine_encoder, "");
}

TEST_F(PumpTest, AStaleFrameIsReplacedByTheNewest) {
  auto a = frame(640, 360), b = frame(320, 180), c = frame(160, 90);
  ctl->deliver(a);
  ctl->deliver(b);
  ctl->deliver(c);
  start(fake_source(false, false));
  ASSERT_TRUE(eventually([&] { return encoded() >= 1; }));
  // A later frame is encoded after whatever the stale ones would have made.
  encode_one(frame(80, 46));
  const auto calls = script->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].width, 160u);
  EXPECT_EQ(calls[1].width, 80u);
  EXPECT_EQ(ctl->stats().captured_frames, 4u);
}

TEST_F(PumpTest, AKeyframeRequestMakesTheNextEncodeAKeyFrameOnce) {
  start(fake_source(false, false));
  encode_one(frame());
  encode_one(frame());
  vxr::core::keyframe::pump_requests(ctl)->request_keyframe();
  encode_one(frame());
  encode_one(frame());
  // The request may re-encode the held frame before the next frame arrives,
  // or be taken by that frame: one key frame either way, right at the request.
  const auto calls = script->calls();
  ASSERT_GE(calls.size(), 4u);
  ASSERT_LE(calls.size(), 5u);
  std::vector<bool> forced;
  for (const auto& c : calls) forced.push_back(c.force);
  std::vector<bool> want(calls.size(), false);
  want[0] = want[2] = true;
  EXPECT_EQ(forced, want);
  ASSERT_TRUE(eventually([&] { return sink->samples().size() >= calls.size(); }));
  EXPECT_EQ(sink->samples()[2].bytes, vxr::test::fake_access_unit(true));
}

TEST_F(PumpTest, SampleTimestampsStrictlyIncreaseEvenWhenInstantsGoBack) {
  start(fake_source(false, false));
  auto first = frame();
  auto earlier = frame();
  earlier.captured_at = first.captured_at - 5ms;
  auto same = frame();
  same.captured_at = first.captured_at;
  auto later = frame();
  later.captured_at = first.captured_at + 40ms;
  for (auto* f : {&first, &earlier, &same, &later}) encode_one(*f);
  ASSERT_TRUE(eventually([&] { return sink->samples().size() >= 4; }));
  const auto s = sink->samples();
  EXPECT_EQ(s[0].pts, first.captured_at.time_since_epoch());
  for (size_t i = 1; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(s[i].pts, s[i - 1].pts);
    EXPECT_EQ(s[i].duration, s[i].pts - s[i - 1].pts);
    EXPECT_GE(s[i].duration, 11'112ns);  // at least one 90 kHz tick
  }
  EXPECT_EQ(s[3].pts, later.captured_at.time_since_epoch());
}

TEST_F(PumpTest, AStillScreenGetsOneSharpRefreshThenAReencodeEveryTwoSeconds) {
  struct Case {
    uint32_t bitrate, refresh_rate;
  } cases[] = {{2'000'000, 8'000'000}, {20'000'000, 40'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitrate);
    script = std::make_shared<FakeScript>();
    ctl = pump::PumpCtl::create(640);
    sink = std::make_shared<RecordingSink>();
    plan.bitrate = c.bitrate;
    plan.fps = 30;
    // The clock moves only when told to: the loop's decisions are checked
    // right before and at each deadline, however late its thread runs.
    auto clock = std::make_shared<rt::ManualClock>();
    start(fake_source(false, false), clock);
    encode_one(frame());
    // Moves the clock on by `d`, then waits until the loop has seen the new
    // time and is waiting for `next` from there.
    auto advance = [&](std::chrono::nanoseconds d, std::chrono::nanoseconds next) {
      clock->advance(d);
      return vxr::test::waits_until(*clock, clock->now() + next);
    };
    // The refresh 300 ms after the last new frame.
    ASSERT_TRUE(advance(299ms, 1ms));
    EXPECT_EQ(calls(), 1u);
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return calls() >= 2; }));
    // Then the stale re-encode, 2 s after the refresh.
    ASSERT_TRUE(advance(1999ms, 10ms));  // the slot wait: nothing is due sooner
    EXPECT_EQ(calls(), 2u);
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return calls() >= 3; }));
    const auto rates = script->rates();
    const auto qps = script->qp_caps();
    EXPECT_NE(std::find(rates.begin(), rates.end(), std::pair{c.refresh_rate, 1u}), rates.end());
    EXPECT_EQ(rates.back(), (std::pair{c.bitrate, 30u}));  // the plan is restored
    EXPECT_NE(std::find(qps.begin(), qps.end(), std::optional<uint32_t>(22)), qps.end());
    EXPECT_EQ(qps.back(), std::optional<uint32_t>(36));
    EXPECT_EQ(ctl->stats().refine_qp, 30u);
    ASSERT_TRUE(eventually([&] { return sink->samples().size() >= 3; }));
    const auto s = sink->samples();
    // Refresh and re-encode carry the time they were made.
    EXPECT_EQ(s[1].pts - s[0].pts, 300ms);
    EXPECT_EQ(s[2].pts - s[1].pts, 2s);
    pump.reset();
    sink.reset();
    ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  }
}

// Pacing: a new frame is encoded once the plan's interval, less a 4-ms margin,
// has passed since the last encode (at 30 fps 33,333 µs, so at 29.333 ms);
// below 2 fps the interval is one second. A frame that is not due yet is
// held until then and keeps its capture instant.
TEST_F(PumpTest, NewFramesArePacedToThePlannedFrameRate) {
  struct Case {
    uint32_t fps;
    std::chrono::nanoseconds gap;  // from the last encode to the new frame
    bool at_once;
    std::chrono::nanoseconds due;  // when a held frame is encoded
  } cases[] = {
      {30, 29'500us, true, 29'333us},
      {30, 28ms, false, 29'333us},
      {0, 295ms, false, 996ms},
      {1, 295ms, false, 996ms},
      {2, 295ms, false, 496ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps, frame after " << c.gap.count() / 1000 << " us");
    script = std::make_shared<FakeScript>();
    ctl = pump::PumpCtl::create(640);
    sink = std::make_shared<RecordingSink>();
    plan.fps = c.fps;
    auto clock = std::make_shared<rt::ManualClock>();
    start(fake_source(false, false), clock);
    const auto t0 = clock->now();
    encode_one(frame());
    clock->advance(c.gap);
    const auto f = frame();
    ctl->deliver(f);
    if (c.at_once) {
      ASSERT_TRUE(eventually([&] { return calls() >= 2; }));
    } else {
      // Taken and held: the loop waits for the frame's due time (or for its
      // next look at the slot), not for the still-screen refresh.
      ASSERT_TRUE(vxr::test::waits_until(*clock, t0 + c.gap + std::min<std::chrono::nanoseconds>(10ms, c.due - c.gap)));
      EXPECT_EQ(calls(), 1u);
      clock->advance(c.due - c.gap - 1ms);
      ASSERT_TRUE(vxr::test::waits_until(*clock, t0 + c.due));
      EXPECT_EQ(calls(), 1u);
      clock->advance(1ms);
      ASSERT_TRUE(eventually([&] { return calls() >= 2; }));
    }
    ASSERT_TRUE(eventually([&] { return sink->samples().size() >= 2; }));
    EXPECT_EQ(sink->samples()[1].pts, f.captured_at.time_since_epoch());
    EXPECT_FALSE(script->calls()[1].force);
    pump.reset();
    sink.reset();
    ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  }
}

TEST_F(PumpTest, AFullQueueDropsTheAccessUnitAndRequestsAKeyFrame) {
  // On a clock that stays put the still-screen refresh never falls due, so
  // only the key-frame request could encode again.
  auto clock = std::make_shared<rt::ManualClock>();
  start(fake_source(false, false), clock, /*io_now=*/false);  // the writer is stalled
  for (int i = 0; i < 5; ++i) encode_one(frame());
  ASSERT_TRUE(eventually([&] { return encoded() >= 5; }));
  // The drop of the fifth unit follows its count.
  EXPECT_TRUE(eventually([&] { return ctl->keyframe_requested(); }));
  // The request waits for room instead of re-encoding into a full queue:
  // nothing more after many passes of the loop.
  ASSERT_TRUE(vxr::test::settled(*clock));
  EXPECT_EQ(encoded(), 5u);
  run_io();
  // Four queued units, then the requested key frame once there is room.
  ASSERT_TRUE(eventually([&] { return sink->samples().size() >= 5; }));
  const auto s = sink->samples();
  EXPECT_EQ(s[3].bytes, vxr::test::fake_access_unit(false));
  EXPECT_EQ(s[4].bytes, vxr::test::fake_access_unit(true));
  EXPECT_EQ(script->calls()[5].width, 640u);
}

TEST_F(PumpTest, HardwareFailuresFallBackToSoftware) {
  script->hardware_fails = true;
  start(fake_source(true, true));
  for (int i = 0; i < 4; ++i) encode_one(frame());
  ASSERT_TRUE(eventually([&] { return encoded() >= 1; }));
  const auto calls = script->calls();
  EXPECT_EQ(calls[0].encoder, "videotoolbox");
  EXPECT_EQ(calls[2].encoder, "videotoolbox");
  EXPECT_EQ(calls[3].encoder, "openh264");
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(calls[i].force);  // every new encoder starts with a key frame
  EXPECT_TRUE(vxr::test::logged("kodowanie klatki (videotoolbox): fake failure"));
  EXPECT_TRUE(vxr::test::logged("koder sprzetowy: 3 bledy z rzedu - przechodze na programowy"));
  EXPECT_EQ(ctl->stats().encoder, "openh264");
}

TEST_F(PumpTest, AHardwareEncoderThatNeverDeliversIsReplacedAfterFifteenEmptyOutputs) {
  script->hardware_empty = true;
  start(fake_source(true, true));
  for (int i = 0; i < 16; ++i) encode_one(frame());
  ASSERT_TRUE(eventually([&] { return encoded() >= 1; }));
  EXPECT_TRUE(vxr::test::logged("koder videotoolbox nie oddal zadnej klatki (15 prob) - przechodze na programowy"));
  EXPECT_EQ(script->calls().back().encoder, "openh264");
  EXPECT_EQ(ctl->stats().empty_outputs, 0u);
}

TEST_F(PumpTest, WithoutHardwareAllowedNoHardwareIsTriedAndSoftwareFailuresKeepTheEncoder) {
  setenv("VXR_NO_HW", "1", 1);
  auto source = fake_source(true, true);
  source.hw_allowed = pump::hw_allowed;
  script->fail_next = 3;
  start(source);
  for (int i = 0; i < 4; ++i) encode_one(frame());
  ASSERT_TRUE(eventually([&] { return encoded() >= 1; }));
  unsetenv("VXR_NO_HW");
  EXPECT_EQ(script->created(), 1);
  EXPECT_FALSE(vxr::test::logged_containing("VideoToolbox"));
  EXPECT_FALSE(vxr::test::logged_containing("przechodze na programowy"));
  // The per-frame warning is rate-limited: one line for the run of failures.
  int warnings = 0;
  for (const auto& l : vxr::test::log_lines()) warnings += l.message == "kodowanie klatki (openh264): fake failure";
  EXPECT_EQ(warnings, 1);
}

TEST_F(PumpTest, AnEncoderThatCannotBeMadeIsReportedAndRetried) {
  script->refuse_create = 1;
  // On the manual clock the error stays shown through the 1 s back-off; on a
  // fast clock a loaded machine could miss it between two looks.
  auto clock = std::make_shared<rt::ManualClock>();
  start(fake_source(false, false), clock);
  ctl->deliver(frame());
  ASSERT_TRUE(eventually([&] { return ctl->stats().encoder_error.has_value(); }));
  EXPECT_EQ(ctl->stats().encoder_error, "cannot create");
  EXPECT_TRUE(vxr::test::logged("koder H.264: cannot create"));
  // Nothing is made again before the back-off is over.
  ASSERT_TRUE(vxr::test::settled(*clock));
  EXPECT_EQ(script->created(), 0);
  EXPECT_TRUE(ctl->stats().encoder_error.has_value());
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return sink->samples().size() >= 1; })) << [&] {
    std::string all;
    for (const auto& l : vxr::test::log_lines()) all += l.message + "\n";
    return all + " calls " + std::to_string(calls()) + " created " + std::to_string(script->created());
  }();
  EXPECT_FALSE(ctl->stats().encoder_error.has_value());
  EXPECT_EQ(ctl->stats().encoder, "openh264");
}

TEST_F(PumpTest, ASoftwareFallbackReturnsToHardwareWhereHardwareExists) {
  auto clock = std::make_shared<rt::ScaledClock>(100.0);  // the 30 s retry takes 0.3 s
  auto hardware_up = std::make_shared<std::atomic<bool>>(false);
  pump::EncoderSource source = fake_source(true, false, true);
  source.create = [script = script, hardware_up](const enc::EncoderParams& p, bool hw) {
    return enc::create(p, hw, vxr::test::fake_backends(script, hardware_up->load()));
  };
  start(source, clock);
  encode_one(frame());
  EXPECT_EQ(ctl->stats().encoder, "openh264");
  *hardware_up = true;
  ASSERT_TRUE(eventually([&] {
    ctl->deliver(frame());
    std::this_thread::sleep_for(5ms);
    return ctl->stats().encoder == "videotoolbox";
  }));
  ASSERT_TRUE(eventually([&] { return script->calls().back().encoder == "videotoolbox"; }));
  for (const auto& c : script->calls())
    if (c.encoder == "videotoolbox") {
      EXPECT_TRUE(c.force);  // the new encoder's first picture
      break;
    }
}

TEST_F(PumpTest, StoppingWithAnEmptySlotEndsTheEncoderThreadAndTheWriter) {
  start(fake_source(false, false));
  encode_one(frame());
  ASSERT_TRUE(eventually([&] { return sink->samples().size() >= 1; }));
  EXPECT_GE(threads->running(), 1u);
  auto weak_ctl = std::weak_ptr<pump::PumpCtl>(ctl);
  pump.reset();
  sink.reset();
  ctl.reset();
  EXPECT_TRUE(eventually([&] { return watch.expired() && weak_ctl.expired(); }));
  // What a process waits for before it takes the executor down.
  EXPECT_TRUE(threads->wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(threads->running(), 0u);
}

// A session's encoder is most of what it frees; the pump hands that back to
// the system when its thread ends, after the encoder has gone, once.
TEST_F(PumpTest, TheEndingEncoderThreadGivesFreedMemoryBackAfterItsEncoderIsGone) {
  struct GiveBacks {
    std::mutex mutex;
    std::vector<int> encoders_left;  // encoders alive at each hand-back
  };
  auto seen = std::make_shared<GiveBacks>();
  ctl->set_plan(plan);
  watch = sink;
  pump::PumpOptions options;
  options.clock = clock_;
  options.encoders = fake_source(false, false);
  options.threads = threads;
  options.give_back = [seen, script = script] {
    std::lock_guard lock(seen->mutex);
    seen->encoders_left.push_back(script->created() - script->destroyed());
  };
  auto started = pump::VideoPump::start(platform, ctl, sink, enc::Profile::High, io.get_executor(), std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  pump.emplace(std::move(*started));
  run_io();
  encode_one(frame());
  ASSERT_EQ(script->created(), 1);
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(seen->encoders_left.empty()) << "handed back while the pump runs";
  }
  pump.reset();
  ASSERT_TRUE(threads->wait_idle(std::chrono::seconds(30)));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->encoders_left, std::vector<int>{0});
}

TEST_F(PumpTest, CaptureStartFailureIsKeptAndReturned) {
  start(fake_source(false, false));
  platform->fail_next_capture("no screen");
  auto r = pump->start_capture();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no screen");
  EXPECT_EQ(pump->last_error, "no screen");
  EXPECT_EQ(pump->capture, nullptr);
  EXPECT_FALSE(ctl->keyframe_requested());
  ASSERT_TRUE(pump->start_capture().has_value());
  EXPECT_FALSE(pump->last_error.has_value());
  EXPECT_EQ(platform->captures_running(), 1u);
  EXPECT_TRUE(ctl->keyframe_requested());
  pump->start_capture();
  EXPECT_EQ(platform->captures_running(), 1u);  // the old capture stopped
  pump.reset();
  EXPECT_EQ(platform->captures_running(), 0u);
}

// On the manual clock: the still-screen refresh, due 300 ms after the last
// new frame, would be one more encode on a machine slow between the frames.
TEST_F(PumpTest, RefusedWritesAreSkippedAndTakingStatsResetsOnlyTheQpRange) {
  start(fake_source(false, false), std::make_shared<rt::ManualClock>());
  sink->refuse(true);
  encode_one(frame());
  ASSERT_TRUE(eventually([&] { return vxr::test::logged("zapis probki: refused"); }));
  sink->refuse(false);
  encode_one(frame());
  ASSERT_TRUE(eventually([&] { return ctl->stats().written_frames >= 1; }));
  auto taken = ctl->take_stats();
  EXPECT_EQ(taken.qp_min, 30u);
  const auto after = ctl->stats();
  EXPECT_FALSE(after.qp_min.has_value());
  EXPECT_FALSE(after.qp_max.has_value());
  EXPECT_EQ(after.qp_count, 2u);
  EXPECT_EQ(after.encoded_frames, 2u);
  EXPECT_EQ(after.written_frames, 1u);
}

// The real encoder end to end: the memory platform's frames come out as
// H.264 samples whose QPs the slice parser reads.
TEST_F(PumpTest, RealEncoderEndToEnd) {
  setenv("VXR_NO_HW", "1", 1);
  start(pump::EncoderSource::system());
  ASSERT_TRUE(pump->start_capture().has_value());
  for (int i = 0; i < 5; ++i) {
    auto f = frame(640, 360);
    std::vector<uint8_t> bgrx(size_t{640} * 360 * 4);
    for (size_t k = 0; k < bgrx.size(); ++k) bgrx[k] = uint8_t((k / 4 * 7 + i * 13) % 251);
    f.pixel_buffer = vxr::core::platform::bgrx_buffer(640, 360, std::move(bgrx));
    const auto before = ctl->stats().encoded_frames + ctl->stats().empty_outputs;
    platform->push_frame(f);
    ASSERT_TRUE(eventually([&] {
      const auto s = ctl->stats();
      return s.encoded_frames + s.empty_outputs > before || s.encoded_frames > 0;
    }));
    std::this_thread::sleep_for(2ms);
  }
  unsetenv("VXR_NO_HW");
  ASSERT_TRUE(eventually([&] { return !sink->samples().empty(); }));
  const auto s = sink->samples();
  vxr::core::h264::ParamState state;
  EXPECT_TRUE(s[0].keyframe);
  auto qp = vxr::core::h264::slice_qp(state, s[0].bytes);
  ASSERT_TRUE(qp.has_value());
  EXPECT_GE(*qp, 10);
  EXPECT_LE(*qp, 40);
  EXPECT_EQ(ctl->stats().encoder, "openh264");
  EXPECT_TRUE(vxr::test::logged("koder openh264 640x360 High"));
}

TEST_F(PumpTest, AnEncoderMadeAheadIsTakenOnlyForTheFramesItFits) {
  struct Case {
    const char* name;
    uint64_t w, h;
    bool made_ahead_fails;
    int made_by_pump;  // creations after the pump's first frame
  } cases[] = {
      {"same size", 640, 360, false, 0},
      {"another size", 320, 180, false, 1},
      {"failed making", 640, 360, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = std::make_shared<FakeScript>();
    std::swap(script, local);
    script->refuse_create = c.made_ahead_fails ? 1 : 0;
    rt::BlockingPool pool(1);
    prepared = pump::PreparedEncoder::start(pool, fake_source(false, false), {c.w, c.h, 2'000'000, 30, enc::Profile::High});
    pool.join();  // made (or not) before the pump starts
    const int ahead = script->created();
    EXPECT_EQ(ahead, c.made_ahead_fails ? 0 : 1);
    sink = std::make_shared<RecordingSink>();
    start(fake_source(false, false));
    encode_one(frame());
    EXPECT_EQ(script->created() - ahead, c.made_by_pump);
    ASSERT_TRUE(eventually([&] { return !sink->samples().empty(); }));
    EXPECT_EQ(script->calls()[0].width, 640u);
    EXPECT_TRUE(script->calls()[0].force);
    EXPECT_EQ(ctl->stats().encoder, "openh264");
    pump.reset();
    ctl = pump::PumpCtl::create(640);
  }
}

// The capture readied ahead serves the first start of its screen only; a
// later start, or one of another screen, makes its own.
TEST_F(PumpTest, ACaptureReadiedAheadServesOnlyTheFirstStartOfItsScreen) {
  struct Case {
    const char* name;
    uint32_t readied_for, started;
    std::vector<bool> prepared;  // per start, two starts
  } cases[] = {
      {"its screen", 0, 0, {true, false}},
      {"another screen", 1, 0, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::BlockingPool pool(1);
    prepared_capture = pump::PreparedCapture::start(pool, platform, c.readied_for);
    pool.join();
    EXPECT_TRUE(platform->capture_requests().empty());  // readied, nothing captured
    const size_t before = platform->capture_requests().size();
    start(fake_source(false, false));
    pump->screen = c.started;
    ASSERT_TRUE(pump->start_capture().has_value());
    ASSERT_TRUE(pump->start_capture().has_value());
    const auto requests = platform->capture_requests();
    ASSERT_EQ(requests.size(), before + 2);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(requests[before + i].prepared, c.prepared[i]) << i;
    pump.reset();
    platform = std::make_shared<vxr::test::MemoryPlatform>();
    ctl = pump::PumpCtl::create(640);
  }
}

TEST_F(PumpTest, AnEncoderStillQueuedBehindOtherBlockingWorkIsNotWaitedFor) {
  rt::BlockingPool pool(1);
  std::promise<void> release;
  auto blocked = release.get_future().share();
  asio::post(pool, [blocked] { blocked.wait(); });
  prepared = pump::PreparedEncoder::start(pool, fake_source(false, false), {640, 360, 2'000'000, 30, enc::Profile::High});
  start(fake_source(false, false));
  encode_one(frame());  // while the pool is still busy
  EXPECT_EQ(script->created(), 1);
  release.set_value();
  pool.join();
  EXPECT_EQ(script->created(), 1);  // the queued making was given up
}
