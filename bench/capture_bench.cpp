// Capture and NV12 conversion of a 1920×1080 screen on a private Xvfb: one
// XShm grab with the cursor drawn in, then libyuv (scaled or not). The time
// column is the time per frame.
#include "platform/x11/capture.h"

#include "../core/tests/support/xvfb.h"

#include <benchmark/benchmark.h>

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
  std::vector<uint8_t> scratch;
  for (auto _ : state) {
    benchmark::DoNotOptimize(px::to_nv12(bgrx.data(), w * 4, w, h, ow, oh, scratch));
  }
}
BENCHMARK(BM_ConvertOnly)->Arg(1920)->Arg(1280)->Unit(benchmark::kMillisecond);

}  // namespace
