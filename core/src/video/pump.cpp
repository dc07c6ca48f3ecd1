#include "video/pump.h"

#include "video/h264.h"
#include "log/log.h"
#include "runtime/queue.h"
#include "runtime/task.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace vxr::core::pump {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr std::string_view kTarget = "vxr_core::pump";
constexpr int kQueueCapacity = 4;
constexpr auto kSlotWait = 10ms;
constexpr auto kEarlyMargin = 4ms;
constexpr auto kStale = 2s;
constexpr auto kRefreshAfter = 300ms;
constexpr auto kFirstDuration = 33ms;
// One tick of the 90 kHz RTP clock, rounded up so that two samples never
// share an RTP timestamp.
constexpr std::chrono::nanoseconds kRtpTick{11'112};
constexpr auto kCreateBackoffFirst = 1s;
constexpr auto kCreateBackoffMax = 30s;
constexpr auto kHardwareRetry = 30s;
constexpr auto kEncodeWarnEvery = 10s;

using webrtc::AccessUnit;

// The bounded queue: the runtime's unbounded queue plus a count of the units
// not yet taken by the writer, so the encoder thread never waits. A queued
// unit's pts is its picture's instant, not yet made monotonic.
struct Queue {
  runtime::Sender<AccessUnit> tx;
  std::shared_ptr<std::atomic<int>> queued;
  bool full() const { return queued->load() >= kQueueCapacity; }
  // false when full or closed (the item is dropped).
  bool try_put(AccessUnit item) {
    if (queued->fetch_add(1) >= kQueueCapacity) {
      queued->fetch_sub(1);
      return false;
    }
    if (!tx.send(std::move(item))) {
      queued->fetch_sub(1);
      return false;
    }
    return true;
  }
};

uint64_t micros_since(Instant since, Instant now) {
  return now > since ? uint64_t(duration_cast<microseconds>(now - since).count()) : 0;
}

std::chrono::nanoseconds since(Instant from, Instant now) {
  return now > from ? now - from : std::chrono::nanoseconds{0};
}

class EncoderLoop {
 public:
  EncoderLoop(std::shared_ptr<PumpCtl> ctl, Queue queue, Profile profile,
              std::shared_ptr<const runtime::Clock> clock, EncoderSource source,
              std::shared_ptr<PreparedEncoder> prepared)
      : ctl_(std::move(ctl)),
        queue_(std::move(queue)),
        profile_(profile),
        clock_(std::move(clock)),
        source_(std::move(source)),
        prepared_(std::move(prepared)) {}

  void run() {
    hw_ = source_.hw_allowed();
    last_new_at_ = clock_->now();
    last_encode_at_ = last_new_at_ - 1s;
    while (pass()) {
    }
  }

  // The queue's sending side, for the thread to hand to the executor.
  runtime::Sender<AccessUnit> take_sender() { return std::move(queue_.tx); }

 private:
  enum class Why { Due, Other, Refresh };

  bool pass();
  bool ensure_encoder(Instant now);
  void adopt(encoder::EncoderPtr enc, uint64_t w, uint64_t h);
  void maybe_return_to_hardware(Instant now, const Plan& plan);
  void apply(const Plan& plan);
  void on_failure(const std::string& text, Instant now);
  void on_empty();
  void on_bytes(encoder::EncodedFrame encoded, Instant instant, bool refresh, uint64_t us);

  std::shared_ptr<PumpCtl> ctl_;
  Queue queue_;
  Profile profile_;
  std::shared_ptr<const runtime::Clock> clock_;
  EncoderSource source_;
  std::shared_ptr<PreparedEncoder> prepared_;  // until the first encoder is made

  bool hw_ = true;
  int errors_ = 0;
  std::optional<Frame> last_;
  Instant last_new_at_{}, last_encode_at_{};
  bool refreshed_ = true, pending_ = false, emitted_ = false;
  encoder::EncoderPtr enc_;
  uint64_t enc_w_ = 0, enc_h_ = 0;
  std::optional<Plan> applied_;
  h264::ParamState params_;
  // Creation failures retry (with software) after a growing pause.
  std::optional<Instant> create_retry_at_;
  std::chrono::nanoseconds create_backoff_ = kCreateBackoffFirst;
  // A software encoder the factory gave although hardware was asked for.
  bool software_despite_hw_ = false;
  std::optional<Instant> hw_retry_at_;
  // Per-frame failure warnings: the first of a run, then one per period.
  std::optional<Instant> last_fail_warn_;
};

bool EncoderLoop::pass() {
  const Plan plan = ctl_->plan();
  const std::chrono::nanoseconds interval =
      plan.fps < 2 ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(microseconds(1'000'000 / plan.fps));

  // Wait no longer than until the pending frame (or the refresh) falls due,
  // so pacing costs no extra slot wait.
  std::chrono::nanoseconds wait = kSlotWait;
  if (last_ && enc_) {
    const Instant before = clock_->now();
    if (pending_) wait = std::min(wait, interval - kEarlyMargin - since(last_encode_at_, before));
    else if (!refreshed_) wait = std::min(wait, kRefreshAfter - since(last_new_at_, before));
    wait = std::max(wait, std::chrono::nanoseconds{0});
  }
  std::optional<Frame> taken = ctl_->take_frame(clock_->real_delay(wait));
  if (ctl_->stopped() || queue_.tx.closed()) return false;
  const Instant now = clock_->now();
  if (taken) {
    last_ = std::move(taken);
    last_new_at_ = now;
    pending_ = true;
    refreshed_ = false;
  } else if (!last_) {
    return true;
  }

  const bool kf = ctl_->keyframe_requested();
  const auto elapsed = since(last_encode_at_, now);
  const bool stale = elapsed >= kStale;
  bool due = false, refresh = false, encode = false;
  if (pending_) {
    due = elapsed + kEarlyMargin >= interval;
    encode = due || stale || kf;
  } else if (refreshed_) {
    encode = stale || kf;
  } else {
    refresh = since(last_new_at_, now) >= kRefreshAfter;
    encode = refresh || stale || kf;
  }
  if (!encode) return true;
  // A key-frame request alone does not re-encode while the writer is behind:
  // the picture would only be dropped again, and each drop requests another
  // key frame. The request waits until the queue has room.
  const bool request_only = !(pending_ ? due || stale : refresh || stale);
  if (request_only && queue_.full()) return true;

  if (!ensure_encoder(now)) return true;
  maybe_return_to_hardware(now, plan);
  apply(plan);

  // The request is always consumed here, so one request yields one key frame.
  const bool taken_request = ctl_->take_keyframe_request();
  const bool force = !emitted_ || kf || taken_request;
  if (force) {
    enc_->set_max_qp(std::nullopt);  // a key frame is not held to the cap
  } else if (refresh) {
    enc_->set_rate(std::clamp<uint64_t>(uint64_t{plan.bitrate} * 3, 8'000'000, 40'000'000), 1);
    enc_->set_max_qp(22);
  }

  last_encode_at_ = now;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = enc_->encode(*last_, force);
  const auto us = uint64_t(duration_cast<microseconds>(std::chrono::steady_clock::now() - t0).count());

  if (force || refresh) enc_->set_max_qp(plan.max_qp);
  if (refresh) {
    refreshed_ = true;
    enc_->set_rate(plan.bitrate, plan.fps);
  }

  if (!result) {
    on_failure(result.error(), now);
  } else if (result->data.empty()) {
    on_empty();
  } else {
    const Instant instant = pending_ && due ? last_->captured_at : now;
    on_bytes(std::move(*result), instant, refresh, us);
  }
  pending_ = false;
  return true;
}

// False while no encoder exists and the next creation attempt is not due.
bool EncoderLoop::ensure_encoder(Instant now) {
  if (enc_ && last_->width == enc_w_ && last_->height == enc_h_) return true;
  if (create_retry_at_ && now < *create_retry_at_) return false;
  const Plan plan = ctl_->plan();
  const bool asked_hw = hw_;
  std::optional<encoder::EncoderPtr> ready;
  if (auto prepared = std::exchange(prepared_, nullptr)) ready = prepared->take(last_->width, last_->height, hw_);
  auto created = ready ? encoder::EncoderResult(std::move(*ready))
                       : source_.create({last_->width, last_->height, plan.bitrate, plan.fps, profile_}, hw_);
  if (!created) {
    // An encoder that cannot be made must not end the video silently: the
    // session sees the text in the statistics, and the software encoder is
    // tried again after a pause.
    log::error(kTarget, "koder H.264: {}", created.error());
    ctl_->update_stats([&](PumpStats& s) { s.encoder_error = created.error(); });
    enc_.reset();
    hw_ = false;
    create_retry_at_ = now + create_backoff_;
    create_backoff_ = std::min<std::chrono::nanoseconds>(create_backoff_ * 2, kCreateBackoffMax);
    return false;
  }
  create_retry_at_.reset();
  create_backoff_ = kCreateBackoffFirst;
  software_despite_hw_ = asked_hw && (*created)->name() == encoder::kSoftwareName;
  hw_retry_at_ = now + kHardwareRetry;
  adopt(std::move(*created), last_->width, last_->height);
  return true;
}

void EncoderLoop::adopt(encoder::EncoderPtr enc, uint64_t w, uint64_t h) {
  log::info(kTarget, "koder {} {}x{} {}", enc->name(), w, h, encoder::debug_name(profile_));
  ctl_->update_stats([&](PumpStats& s) {
    s.encoder = std::string(enc->name());
    s.width = w;
    s.height = h;
    s.encoder_error.reset();
  });
  enc_ = std::move(enc);
  enc_w_ = w;
  enc_h_ = h;
  ctl_->request_keyframe();
  applied_.reset();
  emitted_ = false;
}

// A hardware attempt that failed when the encoder was made is tried again now
// and then, only where hardware can exist; the running software encoder stays
// when the attempt gives software again.
void EncoderLoop::maybe_return_to_hardware(Instant now, const Plan& plan) {
  if (!software_despite_hw_ || !hw_ || (hw_retry_at_ && now < *hw_retry_at_)) return;
  hw_retry_at_ = now + kHardwareRetry;
  if (!source_.hardware_present()) {
    software_despite_hw_ = false;
    return;
  }
  auto created = source_.create({enc_w_, enc_h_, plan.bitrate, plan.fps, profile_}, true);
  if (!created || (*created)->name() == encoder::kSoftwareName) return;
  software_despite_hw_ = false;
  adopt(std::move(*created), enc_w_, enc_h_);
}

void EncoderLoop::apply(const Plan& plan) {
  const bool same = applied_ && applied_->bitrate == plan.bitrate && applied_->fps == plan.fps &&
                    applied_->width == plan.width && applied_->max_qp == plan.max_qp;
  if (same) return;
  enc_->set_rate(plan.bitrate, plan.fps);
  enc_->set_max_qp(plan.max_qp);
  applied_ = plan;
}

void EncoderLoop::on_failure(const std::string& text, Instant now) {
  // A failing software encoder fails on every frame; one line per period
  // keeps the log readable.
  if (!last_fail_warn_ || since(*last_fail_warn_, now) >= kEncodeWarnEvery) {
    log::warn(kTarget, "kodowanie klatki ({}): {}", enc_->name(), text);
    last_fail_warn_ = now;
  }
  if (!hw_) return;
  ++errors_;
  if (errors_ > 2) {
    log::warn(kTarget, "koder sprzetowy: {} bledy z rzedu - przechodze na programowy", errors_);
    hw_ = false;
  }
  enc_.reset();
  ctl_->request_keyframe();
}

void EncoderLoop::on_empty() {
  uint64_t n = 0;
  ctl_->update_stats([&](PumpStats& s) { n = ++s.empty_outputs; });
  if (emitted_ || !hw_ || n <= 14) return;
  log::warn(kTarget, "koder {} nie oddal zadnej klatki ({} prob) - przechodze na programowy", enc_->name(), n);
  enc_.reset();
  ctl_->update_stats([](PumpStats& s) { s.empty_outputs = 0; });
  ctl_->request_keyframe();
  hw_ = false;
}

void EncoderLoop::on_bytes(encoder::EncodedFrame encoded, Instant instant, bool refresh, uint64_t us) {
  const auto qp = h264::slice_qp(params_, encoded.data);
  errors_ = 0;
  last_fail_warn_.reset();
  const uint64_t size = encoded.data.size();
  ctl_->update_stats([&](PumpStats& s) {
    if (qp) {
      const auto v = uint32_t(std::max(*qp, 0));
      s.qp_sum += v;
      s.qp_count += 1;
      s.qp_min = s.qp_min ? std::min(*s.qp_min, v) : v;
      s.qp_max = s.qp_max ? std::max(*s.qp_max, v) : v;
      if (refresh) s.refine_qp = v;
    }
    s.empty_outputs = 0;
    s.encoded_frames += 1;
    s.encoded_bytes += size;
    s.encode_us += us;
  });
  AccessUnit unit{std::move(encoded.data), instant.time_since_epoch(), {}, encoded.keyframe};
  if (!queue_.try_put(std::move(unit))) ctl_->request_keyframe();
  emitted_ = true;
}

// Gives each unit its final timestamp, the one place that makes them
// strictly increasing: equal RTP timestamps would merge two pictures at the
// viewer, and one going back would be reordered.
class Stamper {
 public:
  void stamp(AccessUnit& unit) {
    std::chrono::nanoseconds duration = kFirstDuration;
    if (previous_) {
      unit.pts = std::max(unit.pts, *previous_ + kRtpTick);
      duration = unit.pts - *previous_;
    }
    previous_ = unit.pts;
    unit.duration = duration;
  }

 private:
  std::optional<std::chrono::nanoseconds> previous_;
};

runtime::Task<void> write_samples(runtime::Receiver<AccessUnit> rx, std::shared_ptr<std::atomic<int>> queued,
                                  std::shared_ptr<TrackSink> track, std::shared_ptr<PumpCtl> ctl,
                                  std::shared_ptr<const runtime::Clock> clock) {
  Stamper stamper;
  while (auto unit = co_await rx.recv()) {
    queued->fetch_sub(1);
    const Instant instant{unit->pts};
    stamper.stamp(*unit);
    if (auto r = track->write_sample(*unit); !r) {
      log::debug(kTarget, "zapis probki: {}", r.error());
      continue;
    }
    const uint64_t latency = micros_since(instant, clock->now());
    ctl->update_stats([&](PumpStats& s) {
      s.latency_us += latency;
      s.written_frames += 1;
    });
  }
}

}  // namespace

// ---- PumpCtl -------------------------------------------------------------------

std::shared_ptr<PumpCtl> PumpCtl::create(uint32_t width) { return std::make_shared<PumpCtl>(width); }

PumpCtl::PumpCtl(uint32_t width) {
  settings_.max_qp = std::nullopt;
  settings_.bitrate = 6'000'000;
  settings_.fps = 30;
  settings_.width = width;
}

PumpStats PumpCtl::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

PumpStats PumpCtl::take_stats() {
  std::lock_guard lock(stats_mutex_);
  PumpStats copy = stats_;
  stats_.qp_min.reset();
  stats_.qp_max.reset();
  return copy;
}

void PumpCtl::set_plan(const Plan& plan) {
  std::lock_guard lock(settings_mutex_);
  settings_ = plan;
}

Plan PumpCtl::plan() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void PumpCtl::stop() {
  {
    // Taking the slot's lock orders the flag with a waiter's check of it.
    std::lock_guard lock(latest_mutex_);
    stop_.store(true);
  }
  frame_ready_.notify_all();
}

void PumpCtl::deliver(Frame frame) {
  std::optional<Frame> dropped;
  {
    std::lock_guard lock(latest_mutex_);
    dropped = std::exchange(latest_, std::move(frame));
  }
  update_stats([](PumpStats& s) { s.captured_frames += 1; });
  frame_ready_.notify_one();
}

std::optional<Frame> PumpCtl::take_frame(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(latest_mutex_);
  if (!latest_ && !stop_.load())
    frame_ready_.wait_for(lock, timeout, [&] { return latest_.has_value() || stop_.load(); });
  return std::exchange(latest_, std::nullopt);
}

platform::FrameSink frame_sink(std::shared_ptr<PumpCtl> ctl) {
  return [ctl = std::move(ctl)](Frame frame) { ctl->deliver(std::move(frame)); };
}

bool hw_allowed() { return !encoder::hardware_forbidden(); }

size_t EncoderThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool EncoderThreads::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void EncoderThreads::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void EncoderThreads::ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

EncoderSource EncoderSource::system() {
  return {[](const encoder::EncoderParams& p, bool hw) { return encoder::create(p, hw); }, pump::hw_allowed,
          encoder::probe_hardware};
}

// ---- VideoPump -------------------------------------------------------------------

std::expected<VideoPump, std::string> VideoPump::start(std::shared_ptr<platform::ScreenSource> screens,
                                                      std::shared_ptr<PumpCtl> ctl, std::shared_ptr<TrackSink> track,
                                                      Profile profile, runtime::Executor ex, PumpOptions options) {
  auto [tx, rx] = runtime::make_queue<AccessUnit>();
  auto queued = std::make_shared<std::atomic<int>>(0);
  auto threads = options.threads ? options.threads : std::make_shared<EncoderThreads>();
  auto loop = std::make_shared<EncoderLoop>(ctl, Queue{std::move(tx), queued}, profile, options.clock,
                                            std::move(options.encoders), std::move(options.prepared));
  try {
    // The thread counts as work on the executor until its last post is
    // made: else the executor could run out of work and be destroyed while
    // the post is still waking one of its threads.
    runtime::Executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    threads->started();
    std::thread([loop = std::move(loop), work = std::move(work), threads,
                 give_back = std::move(options.give_back)]() mutable {
      pthread_setname_np(pthread_self(), "vxr-encoder");
      loop->run();
      // Closing the queue wakes the writer, and the last hold on its waker
      // may go with it; both belong on the executor. Done from this detached
      // thread, the writer could end and its executor be destroyed while the
      // thread still let go of executor-bound state.
      auto tx = loop->take_sender();
      loop.reset();
      asio::post(work, [tx = std::move(tx)]() mutable { tx = {}; });
      work = {};
      // The encoder went with the loop; what it freed stays resident in the
      // heap's arenas until handed back, one session's worth after another.
      if (give_back) give_back();
      threads->ended();
    }).detach();
  } catch (const std::system_error& e) {
    threads->ended();
    return std::unexpected(std::string("watek kodera: ") + e.what());
  }
  runtime::spawn(ex,
                 write_samples(std::move(rx), queued, std::move(track), ctl, options.clock),
                 "vxr-pump-writer");
  VideoPump pump;
  pump.started_at = options.clock->now();
  pump.width = ctl->plan().width;
  pump.ctl = std::move(ctl);
  pump.screens = std::move(screens);
  pump.clock_ = std::move(options.clock);
  pump.prepared_capture_ = std::move(options.prepared_capture);
  return pump;
}

VideoPump& VideoPump::operator=(VideoPump&& other) noexcept {
  if (this != &other) {
    stop();
    last_error = std::move(other.last_error);
    started_at = other.started_at;
    ctl = std::move(other.ctl);
    screens = std::move(other.screens);
    capture = std::move(other.capture);
    screen = other.screen;
    width = other.width;
    clock_ = std::move(other.clock_);
    prepared_capture_ = std::move(other.prepared_capture_);
  }
  return *this;
}

std::expected<void, std::string> VideoPump::start_capture() {
  started_at = clock_->now();
  capture.reset();
  platform::PreparedCaptureRef prepared;
  if (auto ahead = std::exchange(prepared_capture_, nullptr)) prepared = ahead->take(screen);
  auto started = prepared ? screens->start_prepared_capture(screen, kCaptureFps, width, frame_sink(ctl),
                                                            std::move(prepared))
                          : screens->start_capture(screen, kCaptureFps, width, frame_sink(ctl));
  if (!started) {
    last_error = started.error();
    return std::unexpected(started.error());
  }
  capture = std::move(*started);
  last_error.reset();
  ctl->request_keyframe();
  return {};
}

void VideoPump::stop() {
  capture.reset();
  prepared_capture_.reset();
  if (ctl) ctl->stop();
  ctl.reset();
  screens.reset();
}

}  // namespace vxr::core::pump
