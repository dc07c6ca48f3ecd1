// The video pump: one session's screen from the capture to the video track.
// The capture hands frames to a newest-frame slot; the "vxr-encoder" thread
// paces them to the planned frame rate, encodes them (hardware first, software
// as fallback), refreshes a still screen once at high quality and keeps the
// stream alive while nothing changes; encoded access units pass through a
// bounded queue of 4 to a task on the runtime that stamps them and writes
// them to the track.
//
// Threads and locks: the capture's thread calls the frame sink; the encoder
// thread runs the loop; the sample writer runs on the executor given to
// start(); the session's task replaces the plan, raises key-frame requests,
// reads the statistics and releases the pump. PumpCtl has three mutexes
// (statistics, newest-frame slot, plan) and no code holds two at once.
#pragma once

#include "video/encoder.h"
#include "platform/platform.h"
#include "video/quality.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "runtime/memory.h"
#include "runtime/pool.h"
#include "webrtc/access_unit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vxr::core::pump {

using encoder::Profile;
using platform::Frame;
using quality::Plan;
using Instant = runtime::Clock::time_point;

// Running totals only grow (the session takes differences of them); the QP
// range is the one part that take_stats() resets.
struct PumpStats {
  std::string encoder;         // name of the encoder in use, "" until one exists
  std::string refine_encoder;  // always ""
  uint64_t width = 0, height = 0;  // frame size the current encoder was made for
  uint64_t captured_frames = 0;    // frames handed to the frame sink
  uint64_t encoded_frames = 0;     // encode calls that returned bytes ("frames sent")
  uint64_t encoded_bytes = 0;      // ("bytes sent")
  uint64_t encode_us = 0;          // summed duration of those calls
  uint64_t written_frames = 0;     // samples written ("latency sample count")
  uint64_t latency_us = 0;         // summed time from a sample's instant to its write
  uint64_t empty_outputs = 0;      // encode calls in a row without bytes
  uint64_t qp_sum = 0, qp_count = 0;
  std::optional<uint32_t> qp_min, qp_max;
  std::optional<uint32_t> refine_qp;  // QP of the latest still-screen refresh
  // Set while no encoder can be made (the text of the latest failure), so the
  // session can report "encode_failed"; cleared when one is made again.
  std::optional<std::string> encoder_error;
};

// The control block shared by the session, the frame sink, the encoder thread
// and the sample writer. All methods are thread-safe.
class PumpCtl {
 public:
  // Settings {no QP cap, 6,000,000 b/s, 30 fps, width}.
  static std::shared_ptr<PumpCtl> create(uint32_t width);
  explicit PumpCtl(uint32_t width);

  // ---- the session ----
  PumpStats stats() const;
  // A snapshot; the QP range starts afresh for the next interval.
  PumpStats take_stats();
  void set_plan(const Plan& plan);
  Plan plan() const;
  // Picture loss, full intra request, capture start: the next encode is a key frame.
  void request_keyframe() { keyframe_requested_.store(true); }
  bool keyframe_requested() const { return keyframe_requested_.load(); }

  // ---- the pump ----
  bool take_keyframe_request() { return keyframe_requested_.exchange(false); }
  // Sets the stop flag and wakes the encoder thread.
  void stop();
  bool stopped() const { return stop_.load(); }
  // Replaces whatever frame still waits in the slot.
  void deliver(Frame frame);
  // Takes the slot's frame, waiting up to `timeout` (real time) while it is
  // empty and the pump runs.
  std::optional<Frame> take_frame(std::chrono::nanoseconds timeout);
  template <class F>
  void update_stats(F&& f) {
    std::lock_guard lock(stats_mutex_);
    f(stats_);
  }

 private:
  mutable std::mutex stats_mutex_;
  PumpStats stats_;
  std::mutex latest_mutex_;
  std::condition_variable frame_ready_;
  std::optional<Frame> latest_;
  mutable std::mutex settings_mutex_;
  Plan settings_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> keyframe_requested_{false};
};

// The capture's sink: holds one reference to `ctl`.
platform::FrameSink frame_sink(std::shared_ptr<PumpCtl> ctl);

// false only when VXR_NO_HW is exactly "1"; read on every call.
bool hw_allowed();

// The encoder threads of the pumps started with one PumpOptions (an
// engine's), counted from their start to their last step. Each ends shortly
// after its pump stopped (within the frame it is encoding), and its last
// step posts to the pump's executor: the owner waits for none to be left
// before it takes that executor down. Any thread.
class EncoderThreads {
 public:
  size_t running() const;
  // Blocks until none runs or `limit` has passed; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit) const;
  void started();
  void ended();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  size_t running_ = 0;
};

// The session's video track. write_sample is called on the pump's executor,
// one unit at a time, with strictly increasing timestamps (by at least one
// 90 kHz tick: the writer is the one place that makes them so); it must not
// block. A failure text is logged at debug level and the next unit follows.
class TrackSink {
 public:
  virtual ~TrackSink() = default;
  virtual std::expected<void, std::string> write_sample(const webrtc::AccessUnit& unit) = 0;
};

// Where the encoder thread takes its encoders from; tests substitute fakes.
struct EncoderSource {
  std::function<encoder::EncoderResult(const encoder::EncoderParams&, bool hardware)> create;
  std::function<bool()> hw_allowed;
  // Whether a hardware encoder can exist at all; only then does a pump whose
  // hardware attempt failed at creation try hardware again later.
  std::function<bool()> hardware_present;
  static EncoderSource system();
};

// The capture rate the pump asks for; the plan's frame rate paces the
// encoder below it.
inline constexpr uint32_t kCaptureFps = 60;

// An encoder made ahead of the pump on the pool for blocking work, for frames
// of one size: the session makes it while its peer connection is being set
// up, so the first picture does not wait for the encoder (making and
// initialising a software encoder costs tens of milliseconds at 1080p, more
// under load). Thread-safe.
class PreparedEncoder {
 public:
  // Queues the making on `pool`: `source.create(params, source.hw_allowed())`,
  // the call the pump would make for its first frame.
  static std::shared_ptr<PreparedEncoder> start(runtime::BlockingPool& pool, EncoderSource source,
                                                encoder::EncoderParams params);

  // The encoder, when it was made for frames of `width`×`height` with the
  // hardware choice `hardware`. Waits while it is being made; one still queued
  // behind other blocking work is given up (the caller makes its own, sooner).
  // None for another size or choice, a failed making, or a second call.
  std::optional<encoder::EncoderPtr> take(uint64_t width, uint64_t height, bool hardware);

  // A making still queued is given up.
  ~PreparedEncoder();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A capture readied ahead on the pool for blocking work
// (ScreenSource::prepare_capture): the session readies it while the viewer
// is being admitted, so that the start after admission makes no round trips
// to a display server that is busy then (the host's windows learn of the
// session at that moment). It takes no picture. Thread-safe.
class PreparedCapture {
 public:
  static std::shared_ptr<PreparedCapture> start(runtime::BlockingPool& pool,
                                                std::shared_ptr<platform::ScreenSource> screens, uint32_t screen);

  // What was readied, when it was for `screen`. Waits while it is being
  // readied; one still queued is given up. None for another screen, when
  // nothing was readied, or on a second call.
  platform::PreparedCaptureRef take(uint32_t screen);

  // A readying still queued is given up.
  ~PreparedCapture();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct PumpOptions {
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
  EncoderSource encoders = EncoderSource::system();
  // Taken for the first frame when it fits; otherwise the pump makes its own.
  std::shared_ptr<PreparedEncoder> prepared;
  // Where the pumps' encoder threads are counted.
  std::shared_ptr<EncoderThreads> threads = std::make_shared<EncoderThreads>();
  // Run by the encoder thread once its encoder is gone: a session's encoder
  // is the bulk of what it frees (about 20 MB at 720p).
  std::function<void()> give_back = runtime::give_back_freed_memory;
  // Taken by the first start_capture when it is for that screen.
  std::shared_ptr<PreparedCapture> prepared_capture;
};

// The session's handle to a running pump. Releasing it (or stop()) stops the
// capture, then the encoder thread (at once when it waits for a frame) and,
// once the queue has drained, the writer.
class VideoPump {
 public:
  // Starts the encoder thread and spawns the writer on `ex`; fails only when
  // the thread cannot be made.
  // `screens` is what the captures are started on.
  static std::expected<VideoPump, std::string> start(std::shared_ptr<platform::ScreenSource> screens,
                                                     std::shared_ptr<PumpCtl> ctl, std::shared_ptr<TrackSink> track,
                                                     Profile profile, runtime::Executor ex, PumpOptions options = {});
  VideoPump(VideoPump&&) noexcept = default;
  VideoPump& operator=(VideoPump&& other) noexcept;
  VideoPump(const VideoPump&) = delete;
  VideoPump& operator=(const VideoPump&) = delete;
  ~VideoPump() { stop(); }

  // (Re)starts the capture of `screen` at kCaptureFps with `width` as the maximum
  // width (the first start with the prepared capture of the options): on
  // success the handle is kept, last_error cleared and a key frame
  // requested; on failure last_error holds the text, which is also returned,
  // and no capture runs.
  std::expected<void, std::string> start_capture();
  void stop();

  std::optional<std::string> last_error;
  Instant started_at{};
  std::shared_ptr<PumpCtl> ctl;
  std::shared_ptr<platform::ScreenSource> screens;
  platform::CaptureHandle capture;
  uint32_t screen = 0;
  uint32_t width = 0;

 private:
  VideoPump() = default;
  std::shared_ptr<const runtime::Clock> clock_;
  std::shared_ptr<PreparedCapture> prepared_capture_;
};

}  // namespace vxr::core::pump
