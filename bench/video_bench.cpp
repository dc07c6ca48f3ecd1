// Screen video: raw OpenH264 encode time per desktop-like frame (screen
// content mode, as the product configures it) beside the pump's
// capture-to-sample time on the same frames, at 1920×1080 and 1280×720. The
// pictures are what the capture hands over: BGRX of a 1920×1080 screen, the
// frame's size the one encoded at (scaled down to 1280×720 for the smaller).
//
// Raw/<w>/<h>/<threads>: one EncodeFrame of an I420 picture; threads is
// OpenH264's iMultipleThreadIdc (0 = its own choice, the product's setting).
// coded_ms is the mean over the pictures the rate control did not skip.
// RawPaced/<w>/<h>/<threads>: the same calls at 30 fps instead of back to
// back, as the pump makes them.
// Encoder/<w>/<h>, EncoderPaced/<w>/<h>: the product's encoder call (the
// BGRX→I420 conversion, scaled when the sizes differ, and the encode) back
// to back and at 30 fps; coded_ms as above, the figure for the pump's
// encode_ms.
// Convert/<w>/<h>: the conversion alone, the one a captured picture gets.
// DotStep/<w>/<h>: a still screen at its own size but for a 10×10 dot that
// changes with every picture (a session window's live dot): the encoder
// call's CPU time per picture (cpu_ms), the conversion's share (convert_ms).
// EncoderStart/<w>/<h>: making the encoder and its first key frame; make_ms
// is the making alone (instance and initialisation).
// Pump/<w>/<h>: from handing a BGRX frame to the pump's frame sink until the
// track receives the sample (conversion, hand-over, encode, queue, writer),
// frames arriving at 30 fps; per_sample_ms (the mean over the frames that
// became samples) is the figure to set beside coded_ms.
// run_ms and runq_ms: the encoding thread's time on a processor and waiting
// for one (the scheduler's figures), per call or per frame handed over.
#include "video/encoder.h"
#include "video/openh264_params.h"
#include "video/pump.h"
#include "video/video.h"
#include "runtime/clock.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <libyuv/convert_argb.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cp = vxr::core::platform;
namespace pump = vxr::core::pump;
using namespace std::chrono_literals;

namespace {

constexpr int kFrames = 60;
constexpr int kBitrate = 4'000'000;
// Frames as a 30 fps capture delivers them.
constexpr auto kFramePeriod = 34ms;
// Longer than a frame's encode, shorter than the pump's still-screen refresh:
// a frame without a sample by then was skipped by the rate control.
constexpr auto kSkipWait = 150ms;

// The screen the capture grabs.
constexpr uint32_t kScreenW = 1920, kScreenH = 1080;

struct Nv12 {
  std::vector<uint8_t> y, uv;
};

// Changing desktop-like content, drawn in NV12: a drifting gradient, a
// text-like block scrolling 2 px per frame, a window dragged across and a
// cursor.
std::unique_ptr<Nv12> desktop_nv12(uint32_t w, uint32_t h, int t) {
  auto b = std::make_unique<Nv12>();
  b->y.resize(size_t(w) * h);
  b->uv.resize(size_t(w) * h / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) b->y[size_t(y) * w + x] = uint8_t(((x + y + t * 4) & 0xff) / 2 + 40);
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      b->uv[size_t(y) * w + 2 * x] = uint8_t(96 + ((x + t * 2) & 63));
      b->uv[size_t(y) * w + 2 * x + 1] = uint8_t(96 + ((y + t) & 63));
    }
  const uint32_t tx = w / 16, ty = h / 10, tw = w / 2, th = h * 7 / 10;
  for (uint32_t y = 0; y < th; ++y) {
    const uint32_t src = (y + uint32_t(t) * 2) % h;
    for (uint32_t x = 0; x < tw; ++x) {
      const uint32_t hash = (src * 2654435761u) ^ ((x / 9) * 40503u);
      const bool ink = src % 18 >= 3 && src % 18 < 14 && x % 9 < 7 && (hash >> 28) < 4;
      b->y[size_t(ty + y) * w + tx + x] = ink ? 30 : 235;
    }
  }
  const uint32_t bx = (uint32_t(t) * 6) % (w - w / 4), by = h / 3;
  for (uint32_t y = 0; y < h / 4; ++y)
    for (uint32_t x = 0; x < w / 4; ++x) b->y[size_t(by + y) * w + bx + x] = y < 20 ? 90 : uint8_t(200 + ((x ^ y) & 31));
  const uint32_t cx = (uint32_t(t) * 13) % (w - 16), cy = (uint32_t(t) * 7) % (h - 24);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x <= y / 2; ++x) b->y[size_t(cy + y) * w + cx + x] = 255;
  return b;
}

// That content as the capture hands it over: BGRX of the whole screen.
cp::PixelBufferRef desktop(int t) {
  const auto nv12 = desktop_nv12(kScreenW, kScreenH, t);
  std::vector<uint8_t> bgrx(size_t(kScreenW) * kScreenH * 4);
  libyuv::NV12ToARGB(nv12->y.data(), int(kScreenW), nv12->uv.data(), int(kScreenW), bgrx.data(),
                     int(kScreenW) * 4, int(kScreenW), int(kScreenH));
  return cp::bgrx_buffer(kScreenW, kScreenH, std::move(bgrx));
}

// A captured frame of the screen, to be encoded at w×h.
cp::Frame frame_of(cp::PixelBufferRef picture, uint32_t w, uint32_t h) {
  cp::Frame f;
  f.width = w;
  f.height = h;
  f.pixel_buffer = std::move(picture);
  return f;
}

// The scheduler's account of one thread of this process (its schedstat): ms
// spent running and ms spent runnable but waiting for a processor. Beside a
// wall-clock figure it tells work from waiting on a loaded machine.
struct Sched {
  double run_ms = 0, wait_ms = 0;
};

Sched sched_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double run_ns = 0, wait_ns = 0;
  if (!(in >> run_ns >> wait_ns)) return {};
  return {run_ns / 1e6, wait_ns / 1e6};
}

// The thread of this process with that name, or 0.
pid_t thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(comm, n) && n == name) {
      found = pid_t(std::atoi(e->d_name));
      break;
    }
  }
  closedir(dir);
  return found;
}

// Run and wait time of `tid` per picture between two readings.
void sched_counters(benchmark::State& state, const Sched& before, const Sched& after, uint64_t pictures) {
  const double n = double(std::max<uint64_t>(pictures, 1));
  state.counters["run_ms"] = (after.run_ms - before.run_ms) / n;
  state.counters["runq_ms"] = (after.wait_ms - before.wait_ms) / n;
}

// The I420 picture the encoder gets for that frame.
std::vector<uint8_t> to_planar(const cp::Frame& f) {
  vxr::core::video::I420Scratch scratch;
  return vxr::core::video::to_i420(f, scratch).i420;
}

// The product's software configuration (its settings header), with a chosen
// thread setting.
ISVCEncoder* make_encoder(int w, int h, int threads) {
  ISVCEncoder* e = nullptr;
  WelsCreateSVCEncoder(&e);
  namespace enc = vxr::core::encoder;
  SEncParamExt p = enc::openh264_params(
      e, enc::EncoderParams{uint64_t(w), uint64_t(h), kBitrate, 30}, enc::kSoftwareQpBound);
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.sSpatialLayers[0].iVideoWidth = w;
  p.sSpatialLayers[0].iVideoHeight = h;
  p.iMultipleThreadIdc = threads;
  int quiet = WELS_LOG_QUIET;
  e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  e->InitializeExt(&p);
  int format = videoFormatI420;
  e->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return e;
}

// One EncodeFrame per iteration; with `paced` the calls come at 30 fps, as a
// capture gives them, instead of back to back.
void raw(benchmark::State& state, bool paced) {
  const int w = int(state.range(0)), h = int(state.range(1));
  std::vector<std::vector<uint8_t>> frames;
  for (int t = 0; t < kFrames; ++t) frames.push_back(to_planar(frame_of(desktop(t), uint32_t(w), uint32_t(h))));
  ISVCEncoder* e = make_encoder(w, h, int(state.range(2)));
  int t = 0;
  uint64_t bytes = 0, skipped = 0;
  double coded_secs = 0;
  auto next = std::chrono::steady_clock::now();
  const pid_t self = gettid();
  const Sched sched_before = sched_of(self);
  for (auto _ : state) {
    if (paced) {
      std::this_thread::sleep_until(next);
      next = std::chrono::steady_clock::now() + kFramePeriod;
    }
    auto& f = frames[t++ % kFrames];
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    pic.pData[0] = f.data();
    pic.pData[1] = f.data() + size_t(w) * h;
    pic.pData[2] = f.data() + size_t(w) * h * 5 / 4;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    const auto start = std::chrono::steady_clock::now();
    e->EncodeFrame(&pic, &info);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    bytes += uint64_t(info.iFrameSizeInBytes);
    if (info.eFrameType == videoFrameTypeSkip) ++skipped;
    else coded_secs += secs;
  }
  sched_counters(state, sched_before, sched_of(self), state.iterations());
  e->Uninitialize();
  WelsDestroySVCEncoder(e);
  state.counters["kbit_per_frame"] = benchmark::Counter(double(bytes) * 8 / 1000 / double(state.iterations()));
  state.counters["skipped"] = double(skipped);
  // A skipped picture costs next to nothing; the pump's per_sample_ms counts
  // coded pictures only, and this is the figure to set beside it.
  state.counters["coded_ms"] = coded_secs * 1000 / double(std::max<uint64_t>(state.iterations() - skipped, 1));
}

void Raw(benchmark::State& state) { raw(state, false); }
void RawPaced(benchmark::State& state) { raw(state, true); }

// The product's software encoder on the captured frames: the configuration
// plus the BGRX→I420 conversion (and scaling) over the raw encode. Back to back, or with `paced`
// at 30 fps as the pump calls it; coded_ms is the mean over the calls that
// gave a picture, the figure the pump's encode_ms is set beside.
void encoder_calls(benchmark::State& state, bool paced) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  std::vector<cp::PixelBufferRef> frames;
  for (int t = 0; t < kFrames; ++t) frames.push_back(desktop(t));
  auto e = vxr::core::encoder::create_openh264({w, h, kBitrate, 30, vxr::core::encoder::Profile::High},
                                               vxr::core::encoder::kSoftwareQpBound);
  int t = 0;
  uint64_t skipped = 0;
  double coded_secs = 0;
  auto next = std::chrono::steady_clock::now();
  const pid_t self = gettid();
  const Sched sched_before = sched_of(self);
  for (auto _ : state) {
    if (paced) {
      std::this_thread::sleep_until(next);
      next = std::chrono::steady_clock::now() + kFramePeriod;
    }
    const cp::Frame f = frame_of(frames[t++ % kFrames], w, h);
    const auto start = std::chrono::steady_clock::now();
    auto out = (*e)->encode(f, false);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    if (out && out->data.empty()) ++skipped;
    else coded_secs += secs;
  }
  sched_counters(state, sched_before, sched_of(self), state.iterations());
  state.counters["skipped"] = double(skipped);
  state.counters["coded_ms"] = coded_secs * 1000 / double(std::max<uint64_t>(state.iterations() - skipped, 1));
}

void Encoder(benchmark::State& state) { encoder_calls(state, false); }
void EncoderPaced(benchmark::State& state) { encoder_calls(state, true); }

// The conversion alone: a captured picture to the encoder's I420 at w×h.
void Convert(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  std::vector<cp::PixelBufferRef> frames;
  for (int t = 0; t < 4; ++t) frames.push_back(desktop(t));
  vxr::core::video::I420Scratch scratch;
  int t = 0;
  for (auto _ : state) {
    const cp::Frame f = frame_of(frames[t++ % 4], w, h);
    benchmark::DoNotOptimize(vxr::core::video::to_i420(f, scratch).i420.data());
  }
}

// What a session's first picture waits for on the host: the software
// encoder made for the screen's size and its first key frame.
void EncoderStart(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto picture = desktop(0);
  double make_secs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto e = vxr::core::encoder::create_openh264({w, h, kBitrate, 30, vxr::core::encoder::Profile::High},
                                                   vxr::core::encoder::kSoftwareQpBound);
    make_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!e) {
      state.SkipWithError(e.error().c_str());
      return;
    }
    auto out = (*e)->encode(frame_of(picture, w, h), true);
    if (!out || out->data.empty()) {
      state.SkipWithError("no key frame");
      return;
    }
  }
  // The part a session makes ahead, while its peer connection is set up.
  state.counters["make_ms"] = make_secs * 1000 / double(state.iterations());
}

// CPU time of this process (the encoder's own threads too), in ms.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// A still screen of w×h (captured at its own size) whose only change is a
// 10×10 dot going dim and bright, as a session window's live dot does: what
// one such picture costs the encoder (cpu_ms per call, convert_ms of
// it the conversion).
void DotStep(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto nv12 = desktop_nv12(w, h, 0);
  std::vector<uint8_t> still(size_t(w) * h * 4);
  libyuv::NV12ToARGB(nv12->y.data(), int(w), nv12->uv.data(), int(w), still.data(), int(w) * 4, int(w), int(h));
  std::vector<cp::PixelBufferRef> pictures;
  for (uint8_t level : {uint8_t(0x40), uint8_t(0xe0)}) {
    auto bgrx = still;
    for (uint32_t y = 100; y < 110; ++y)
      for (uint32_t x = 100; x < 110; ++x) std::memset(&bgrx[(size_t(y) * w + x) * 4], level, 3);
    pictures.push_back(cp::bgrx_buffer(w, h, std::move(bgrx)));
  }
  auto e = vxr::core::encoder::create_openh264({w, h, 6'000'000, 30, vxr::core::encoder::Profile::High},
                                               vxr::core::encoder::kSoftwareQpBound);
  if (!e) {
    state.SkipWithError(e.error().c_str());
    return;
  }
  (void)(*e)->encode(frame_of(pictures[0], w, h), true);
  vxr::core::video::I420Scratch scratch;
  double cpu = 0, convert = 0;
  uint64_t bytes = 0;
  int t = 0;
  for (auto _ : state) {
    const cp::Frame f = frame_of(pictures[size_t(++t % 2)], w, h);
    const double c0 = process_cpu_ms();
    benchmark::DoNotOptimize(vxr::core::video::to_i420(f, scratch).i420.data());
    const double c1 = process_cpu_ms();
    auto out = (*e)->encode(f, false);
    cpu += process_cpu_ms() - c1;
    convert += c1 - c0;
    if (out) bytes += out->data.size();
  }
  const double n = double(std::max<uint64_t>(state.iterations(), 1));
  state.counters["cpu_ms"] = cpu / n;
  state.counters["convert_ms"] = convert / n;
  state.counters["bytes"] = double(bytes) / n;
}

class TimingSink final : public pump::TrackSink {
 public:
  std::expected<void, std::string> write_sample(const vxr::core::webrtc::AccessUnit&) override {
    {
      std::lock_guard lock(mutex_);
      ++count_;
      last_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
    return {};
  }
  // The write instant of sample `n` (1-based), or none after `limit`.
  std::optional<std::chrono::steady_clock::time_point> wait(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return count_ >= n; })) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_;
};

void Pump(benchmark::State& state) {
  setenv("VXR_NO_HW", "1", 1);
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  std::vector<cp::PixelBufferRef> frames;
  for (int t = 0; t < kFrames; ++t) frames.push_back(desktop(t));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto ctl = pump::PumpCtl::create(w);
  vxr::core::quality::Plan plan;
  plan.max_qp = 36;
  plan.bitrate = kBitrate;
  plan.fps = 30;
  plan.width = w;
  ctl->set_plan(plan);
  auto sink = std::make_shared<TimingSink>();
  {
    auto p = pump::VideoPump::start(nullptr, ctl, sink, vxr::core::encoder::Profile::ConstrainedBaseline,
                                    io.get_executor());
    if (!p) {
      state.SkipWithError(p.error().c_str());
      work.reset();
      io_thread.join();
      return;
    }
    int t = 0;
    uint64_t written = 0, skipped = 0;
    double total = 0;
    auto next = std::chrono::steady_clock::now();
    // The thread names itself once it runs.
    pid_t encoder_thread = 0;
    for (int i = 0; i < 100 && !encoder_thread; ++i) {
      encoder_thread = thread_named("vxr-encoder");
      if (!encoder_thread) std::this_thread::sleep_for(5ms);
    }
    const Sched sched_before = sched_of(encoder_thread);
    for (auto _ : state) {
      // Frames at 30 fps at most, counted from the previous one's delivery:
      // a schedule that had fallen behind (after a skipped frame) would
      // deliver faster than the pump's frame rate, and its pacing would
      // count as cost.
      std::this_thread::sleep_until(next);
      next = std::chrono::steady_clock::now() + kFramePeriod;
      cp::Frame f = frame_of(frames[t++ % kFrames], w, h);
      f.captured_at = std::chrono::steady_clock::now();
      const auto start = f.captured_at;
      ctl->deliver(std::move(f));
      if (auto at = sink->wait(written + 1, kSkipWait)) {
        ++written;
        const double secs = std::chrono::duration<double>(*at - start).count();
        total += secs;
        state.SetIterationTime(secs);
      } else {
        // Frame skipping: nothing came out; the figure that counts is
        // per_sample_ms, the mean over the frames that became samples.
        ++skipped;
        state.SetIterationTime(0);
      }
    }
    // The encoder thread's running and waiting, per frame handed over.
    if (encoder_thread) sched_counters(state, sched_before, sched_of(encoder_thread), state.iterations());
    const auto s = ctl->stats();
    state.counters["encode_ms"] = double(s.encode_us) / 1000 / double(std::max<uint64_t>(s.encoded_frames, 1));
    state.counters["skipped"] = double(skipped);
    state.counters["per_sample_ms"] = total * 1000 / double(std::max<uint64_t>(written, 1));
  }
  work.reset();
  io_thread.join();
}

}  // namespace

BENCHMARK(Raw)->Args({1920, 1080, 1})->Args({1920, 1080, 0})->Args({1920, 1080, 4})
    ->Args({1280, 720, 1})->Args({1280, 720, 0})->Args({1280, 720, 4})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(RawPaced)->Args({1920, 1080, 0})->Args({1280, 720, 0})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(Encoder)->Args({1920, 1080})->Args({1280, 720})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(EncoderPaced)->Args({1920, 1080})->Args({1280, 720})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(Convert)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(DotStep)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(EncoderStart)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(Pump)->Args({1920, 1080})->Args({1280, 720})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
