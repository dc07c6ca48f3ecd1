// Capture of a 1920×1080 screen on a private Xvfb: one XShm grab with the
// cursor drawn in, handed over unconverted (the capture thread's whole work
// per frame; the argument is the maximum width, which only sets the frame's
// size now). ConvertOnly: the conversion the encoder makes of the frames it
// encodes, BGRX to its I420 (scaled or not), for comparison with the grab.
// The time column is the time per frame.
// FirstPicture: from starting a capture to its first picture in the sink,
// started cold (0) or readied ahead (1, as a session readies it while its
// viewer connects); a fresh segment's first grab pays its page faults.
// Pacing: a running capture at 30 or 60 fps against a screen that changes at
// the same rate (a square redrawn in the next of eight greys on the clock):
// `missed_pct` is the share of changes no captured picture showed,
// `interval_ms` the mean time between two captured pictures.
#include "platform/x11/capture.h"
#include "platform/x11/platform_x11.h"
#include "video/video.h"

#include "../core/tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

namespace px = vxr::core::platform_x11;

namespace {

vxr::test::Xvfb& server() {
  static vxr::test::Xvfb xvfb("1920x1080x24");
  return xvfb;
}

void BM_CaptureAndConvert(benchmark::State& state) {
  if (server().display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  auto grabber = px::Grabber::create(server().display(), 0, uint32_t(state.range(0)));
  if (!grabber) {
    state.SkipWithError(grabber.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto frame = (*grabber)->grab();
    if (!frame) {
      state.SkipWithError(frame.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame->pixel_buffer);
  }
}
BENCHMARK(BM_CaptureAndConvert)->Arg(1920)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_ConvertOnly(benchmark::State& state) {
  const uint32_t w = 1920, h = 1080, ow = uint32_t(state.range(0)), oh = ow * h / w & ~1u;
  std::vector<uint8_t> bgrx(size_t(w) * h * 4);
  for (size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = uint8_t(i * 7);
  vxr::core::platform::Frame f;
  f.width = ow;
  f.height = oh;
  f.pixel_buffer = vxr::core::platform::bgrx_buffer(w, h, std::move(bgrx));
  vxr::core::video::I420Scratch scratch;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vxr::core::video::to_i420(f, scratch).i420.data());
  }
}
BENCHMARK(BM_ConvertOnly)->Arg(1920)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_FirstPicture(benchmark::State& state) {
  using namespace std::chrono;
  auto made = server().display().empty() ? std::unexpected(std::string("Xvfb did not start"))
                                         : vxr::core::platform_x11::create(server().display());
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  const bool readied = state.range(0) != 0;
  for (auto _ : state) {
    auto prepared = readied ? (*made)->prepare_capture(0) : nullptr;
    std::mutex mutex;
    std::condition_variable seen;
    std::optional<steady_clock::time_point> first;
    auto sink = [&](vxr::core::platform::Frame) {
      std::lock_guard lock(mutex);
      if (!first) first = steady_clock::now();
      seen.notify_one();
    };
    const auto start = steady_clock::now();
    auto handle = readied ? (*made)->start_prepared_capture(0, 30, 1920, sink, std::move(prepared))
                          : (*made)->start_capture(0, 30, 1920, sink);
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      return;
    }
    std::unique_lock lock(mutex);
    seen.wait(lock, [&] { return first.has_value(); });
    state.SetIterationTime(duration<double>(*first - start).count());
    lock.unlock();
    handle->reset();
  }
}
BENCHMARK(BM_FirstPicture)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Pacing(benchmark::State& state) {
  using namespace std::chrono;
  constexpr int kLevels = 8;
  const int fps = int(state.range(0)), changes = 10 * fps;
  Display* d = server().display().empty() ? nullptr : XOpenDisplay(server().display().c_str());
  auto made = d ? vxr::core::platform_x11::create(server().display()) : std::unexpected(std::string("Xvfb did not start"));
  if (!made) {
    state.SkipWithError(made.error().c_str());
    if (d) XCloseDisplay(d);
    return;
  }
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  auto draw = [&](int level) {
    const unsigned long grey = 255 * level / (kLevels - 1);
    XSetForeground(d, gc, grey << 16 | grey << 8 | grey);
    XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, 64, 64);
    XSync(d, 0);
  };
  double missed = 0, interval = 0;
  for (auto _ : state) {
    draw(0);
    std::mutex mutex;
    std::vector<std::pair<int, steady_clock::time_point>> seen;  // level, captured at
    auto handle = (*made)->start_capture(0, uint32_t(fps), 1920, [&](vxr::core::platform::Frame f) {
      const auto& b = *f.pixel_buffer;
      const int grey = b.bgrx[32 * size_t(b.stride) + 32 * 4];
      const int level = (grey * (kLevels - 1) + 127) / 255;
      std::lock_guard lock(mutex);
      if (seen.empty() || seen.back().first != level) seen.emplace_back(level, f.captured_at);
    });
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      break;
    }
    std::this_thread::sleep_for(300ms);
    const auto start = steady_clock::now();
    for (int k = 1; k <= changes; ++k) {
      std::this_thread::sleep_until(start + microseconds(1'000'000LL * k / fps));
      draw(k % kLevels);
    }
    std::this_thread::sleep_for(300ms);
    handle->reset();
    std::lock_guard lock(mutex);
    // Consecutive pictures whose greys are more than one step apart skipped
    // the changes between.
    int skipped = 0;
    for (size_t i = 1; i < seen.size(); ++i) skipped += (seen[i].first - seen[i - 1].first + kLevels) % kLevels - 1;
    missed = 100.0 * skipped / changes;
    if (seen.size() > 2)
      interval = duration<double, std::milli>(seen.back().second - seen[1].second).count() / double(seen.size() - 2);
  }
  state.counters["missed_pct"] = missed;
  state.counters["interval_ms"] = interval;
  XFreeGC(d, gc);
  XCloseDisplay(d);
}
BENCHMARK(BM_Pacing)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
