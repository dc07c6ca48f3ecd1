/*
 * Tests which encoder gets chosen and what the software encoder produces. The factory and probe
 * tests run on scripted backends and compare the recorded attempts, while the switch test changes
 * VXR_NO_HW in the process environment. The OpenH264 tests encode generated pictures and check the
 * Annex-B output by independent means: slice QPs are parsed with state kept across frames, the
 * key-frame flag is compared with a scan for IDR slices, and colours are read back through a
 * decoder. An encode can succeed with empty data when the rate control skips a frame, so size
 * matters before content.
 */
#include "video/encoder.h"

#include "fake_encoder.h"
#include "h264_test_decoder.h"
#include "video/h264.h"
#include "log_capture.h"
#include "memory_platform.h"
#include "video/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace enc = vxr::core::encoder;
namespace cp = vxr::core::platform;
using vxr::test::FakeScript;

namespace {

// A frame of changing desktop-like content: a gradient shifted by `t` and a
// block pattern, so the encoder has real work and real QPs.
cp::Frame content(uint32_t w, uint32_t h, int t) {
  auto f = vxr::test::MemoryPlatform::make_frame(w, h, 0);
  std::vector<uint8_t> bgrx(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The sum wraps in 8 bits, which only adds edges. For x = 20, y = 10, t = 1 it is (23 ^ 8) +
      // 2 * 40 = 31 + 80 = 111.
      const auto v = uint8_t(((x + t * 3) ^ (y / 8 * 8)) + ((x / 16 + y / 16 + t) % 3) * 40);
      // Blue, green and red get the same value, so the picture is grey and changes in luma alone;
      // the fourth byte stays 0.
      std::fill_n(&bgrx[(size_t{y} * w + x) * 4], 3, v);
    }
  f.pixel_buffer = cp::bgrx_buffer(w, h, std::move(bgrx));
  return f;
}

// Whether the Annex-B unit holds an IDR slice (NAL unit type 5): what the
// encoder's key-frame bit must say without anyone scanning for it.
bool has_idr_slice(const std::vector<uint8_t>& au) {
  // Matching three bytes finds the four-byte start code too, as it ends in the same 00 00 01. The
  // mask drops the reference bits of the NAL header: 0x65 & 0x1f is 5. Adding 3 to i, not
  // subtracting it from the size, keeps units shorter than four bytes from wrapping around.
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

struct Rgb {
  int r, g, b;
};

// What a viewer shows of a decoded sample: BT.709, limited range, back to
// RGB, as the stream's signal info tells it to.
Rgb bt709_rgb(int y, int cb, int cr) {
  constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  // Luma runs from 16 to 235, chroma from 16 to 240 around 128; all three are stretched to the
  // full 8-bit scale here, before the matrix.
  const double l = (y - 16) * 255.0 / 219, u = (cb - 128) * 255.0 / 224, v = (cr - 128) * 255.0 / 224;
  auto level = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
  // Green is what luma leaves after the red and blue shares. Y 63, Cb 102, Cr 240 gives 255, 1, 0:
  // rounding to 8-bit samples alone can cost a level, and the clamp absorbs the overshoot in red.
  return {level(l + 2 * (1 - kr) * v), level(l - 2 * kb * (1 - kb) / kg * u - 2 * kr * (1 - kr) / kg * v),
          level(l + 2 * (1 - kb) * u)};
}

// Sets VXR_NO_HW for a scope, or removes it for a null value. The end of the scope leaves it unset
// whatever it was before, so no value leaks into the next case.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) setenv("VXR_NO_HW", value, 1);
    else unsetenv("VXR_NO_HW");
  }
  ~EnvGuard() { unsetenv("VXR_NO_HW"); }
};

}  // namespace

TEST(Profile, DebugNames) {
  EXPECT_EQ(enc::debug_name(enc::Profile::ConstrainedBaseline), "ConstrainedBaseline");
  EXPECT_EQ(enc::debug_name(enc::Profile::Main), "Main");
  EXPECT_EQ(enc::debug_name(enc::Profile::High), "High");
}

// The fake backends record each creation attempt in order, so a case pins both the winner and the
// path to it. In "sw 40" the number is the QP bound handed to the software encoder.
TEST(Factory, PrefersHardwareRetriesWithoutLowLatencyAndFallsBack) {
  struct Case {
    const char* name;
    enc::Profile profile;
    bool hardware, hardware_works;
    std::vector<std::string> attempts;
    std::string_view chosen;
    bool warned;
  } cases[] = {
      {"hardware works", enc::Profile::High, true, true, {"hw low-latency"}, enc::kHardwareName, false},
      {"High: low latency, then without, then software", enc::Profile::High, true, false,
       {"hw low-latency", "hw", "sw 40"}, enc::kSoftwareName, true},
      {"Baseline asks for low latency first", enc::Profile::ConstrainedBaseline, true, false,
       {"hw low-latency", "hw", "sw 40"}, enc::kSoftwareName, true},
      {"Main never asks for low latency", enc::Profile::Main, true, false, {"hw", "sw 40"},
       enc::kSoftwareName, true},
      {"no hardware asked", enc::Profile::High, false, true, {"sw 40"}, enc::kSoftwareName, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log outlives a case; without clearing it, the warning of an earlier case would break the
    // last one, which expects none.
    vxr::test::clear_log();
    auto script = std::make_shared<FakeScript>();
    std::vector<std::string> attempts;
    auto e = enc::create({1280, 720, 2'000'000, 30, c.profile}, c.hardware,
                         vxr::test::fake_backends(script, c.hardware_works, &attempts));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->name(), c.chosen);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(vxr::test::logged("VideoToolbox niedostepny: no hardware"), c.warned);
    // Three attempts mean that low latency was tried and dropped before the software encoder, and
    // that step has its own message.
    if (c.attempts.size() == 3) {
      EXPECT_TRUE(vxr::test::logged("VideoToolbox bez trybu niskiego opoznienia (no low latency)"));
    }
  }
  auto script = std::make_shared<FakeScript>();
  // With the hardware failing and the software encoder refused as well, nothing is left to fall
  // back to and the caller gets the error.
  script->refuse_create = 1;
  auto e = enc::create({1280, 720, 2'000'000, 30, enc::Profile::High}, true,
                       vxr::test::fake_backends(script, false));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "cannot create");
}

TEST(Factory, ThisPlatformHasNoHardwareEncoder) {
  // Unset, so that the answers below come from the platform's own backends and not from the
  // switch.
  EnvGuard env(nullptr);
  auto e = enc::create({640, 480, 1'000'000, 30, enc::Profile::High}, true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->name(), "openh264");
  EXPECT_FALSE(enc::probe_hardware());
  EXPECT_FALSE(enc::hardware_available());
}

TEST(Factory, ProbeComputesOnceForConcurrentCallers) {
  struct Case {
    bool hardware_works;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware_works);
    auto script = std::make_shared<FakeScript>();
    std::vector<std::string> attempts;
    enc::HardwareProbe probe(vxr::test::fake_backends(script, c.hardware_works));
    std::vector<std::thread> threads;
    std::atomic<int> yes{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { yes += probe.usable(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(yes.load(), c.hardware_works ? 4 : 0);
    // One creation for four callers in both cases: a negative answer is remembered just like a
    // positive one.
    EXPECT_EQ(script->created(), 1);
  }
}

TEST(HardwareSwitch, OnlyExactlyOneForbidsHardware) {
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {{nullptr, true}, {"1", false}, {"0", true}, {"true", true}, {"1 ", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvGuard env(c.value);
    EXPECT_EQ(vxr::core::pump::hw_allowed(), c.allowed);
    EXPECT_EQ(enc::hardware_forbidden(), !c.allowed);
    // Only this direction can be checked: where the switch allows hardware, availability still
    // depends on the machine.
    if (!c.allowed) {
      EXPECT_FALSE(enc::hardware_available());
    }
  }
}

TEST(OpenH264, EncodesAnnexBWithQpWithinItsBoundAndReinitialisesOnASizeChange) {
  // The bound is limited to what the encoder can use: 5 still allows QPs up to 12, above the
  // minimum of 10, and 60 ends at 51, the highest QP of H.264.
  struct Case {
    uint8_t bound;
    int min_qp, max_qp;
  } cases[] = {{40, 10, 40}, {5, 10, 12}, {60, 10, 51}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.bound));
    // 300 kbit/s at 30 frames leaves 10,000 bits for each 1280x720 picture, which drives the QP up
    // towards the bound.
    auto e = enc::create_openh264({1280, 720, 300'000, 30, enc::Profile::High}, c.bound);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ((*e)->name(), "openh264");
    // Kept across the frames, because a later frame may come without parameter sets and its QP is
    // then computed from the remembered ones.
    vxr::core::h264::ParamState state;
    int keyframes = 0;
    for (int t = 0; t < 6; ++t) {
      SCOPED_TRACE(t);
      // Nobody asks for a key frame at t = 4; the new size alone must produce one, since a picture
      // cannot be predicted from references of another size here.
      const bool size_change = t == 4;
      auto out = (*e)->encode(size_change ? content(1920, 1080, t) : content(1280, 720, t), t == 0);
      ASSERT_TRUE(out.has_value()) << out.error();
      if (out->data.empty()) continue;  // frame skipping is on
      ASSERT_GE(out->data.size(), 4u);
      EXPECT_EQ(out->data[0], 0);
      EXPECT_EQ(out->data[1], 0);
      keyframes += out->keyframe;
      EXPECT_EQ(out->keyframe, has_idr_slice(out->data));
      if (t == 0 || size_change) {
        EXPECT_TRUE(out->keyframe);
      }
      auto qp = vxr::core::h264::slice_qp(state, out->data);
      ASSERT_TRUE(qp.has_value());
      EXPECT_GE(*qp, c.min_qp);
      EXPECT_LE(*qp, c.max_qp);
    }
    // Frames 0 and 4. The count also catches a skipped one of these, for which the loop continues
    // before its key-frame check.
    EXPECT_GE(keyframes, 2);
  }
}

TEST(OpenH264, ForcedKeyFramesRefusedSizesAndRateChanges) {
  auto e = enc::create_openh264({640, 360, 1'000'000, 30, enc::Profile::ConstrainedBaseline}, 40);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE((*e)->encode(content(640, 360, 0), false).has_value());
  (*e)->set_rate(1'000'000, 60);  // the frame rate alone
  (*e)->set_rate(2'000'000, 30);
  (*e)->set_max_qp(20);           // the software encoder keeps its range
  auto p = (*e)->encode(content(640, 360, 1), false);
  ASSERT_TRUE(p.has_value());
  auto k = (*e)->encode(content(640, 360, 2), true);
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(k->keyframe);

  // A size must fit one orientation as a whole. 2162x2162 has no side over 3840 but fits neither:
  // it is too high for landscape and too wide for portrait.
  struct Case {
    uint32_t w, h;
    bool ok;
  } sizes[] = {{3840, 2160, true}, {2160, 3840, true}, {3842, 2160, false}, {2162, 2162, false}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto big = enc::create_openh264({c.w, c.h, 1'000'000, 30, enc::Profile::High}, 40);
    // Creation accepts every size in the table; the refusal comes from the first encode.
    ASSERT_TRUE(big.has_value());
    cp::Frame f;
    f.width = c.w;
    f.height = c.h;
    // I420 takes a full luma plane and two quarter-size chroma planes, so 3840x2160 needs
    // 12,441,600 bytes.
    f.i420.assign(size_t(c.w) * c.h * 3 / 2, 100);
    auto r = (*big)->encode(f, false);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    }
  }
}

// A new target reaches the rate control at once: the same changing picture
// costs a fraction of the bytes a frame after the target was cut, and as
// much as before once it is raised again.
TEST(OpenH264, ARateChangeTakesEffectOnTheNextFrames) {
  // A bound of 51 leaves the whole upper QP range open, so that the rate control can answer a
  // lower target with coarser pictures.
  auto e = enc::create_openh264({640, 360, 4'000'000, 30, enc::Profile::ConstrainedBaseline}, 51);
  ASSERT_TRUE(e.has_value());
  int t = 0;
  // The counter t runs on between calls, so no measurement repeats earlier pictures. EXPECT is
  // used because ASSERT returns without a value, which a lambda returning a size cannot do.
  auto bytes = [&](int frames) {
    size_t n = 0;
    for (int i = 0; i < frames; ++i) {
      auto out = (*e)->encode(content(640, 360, t++), false);
      EXPECT_TRUE(out.has_value());
      if (out) n += out->data.size();
    }
    return n;
  };
  ASSERT_TRUE((*e)->encode(content(640, 360, t++), true).has_value());
  bytes(10);  // past the key frame
  const size_t high = bytes(20);
  (*e)->set_rate(200'000, 30);
  // Measured without settling frames, as the cut has to show at once; the raised target below gets
  // ten frames first.
  const size_t low = bytes(20);
  (*e)->set_rate(4'000'000, 30);
  bytes(10);
  const size_t again = bytes(20);
  // The target falls by a factor of 20 but only 3 is demanded, which leaves room for a rate
  // control that misses its target.
  EXPECT_LT(low * 3, high) << "high " << high << " low " << low;
  EXPECT_GT(again, low * 3) << "again " << again << " low " << low;
}

// A solid colour through the whole software path: the captured BGRX picture
// (scaled to the frame's size), the conversion, OpenH264 and a real decoder,
// shown as BT.709 limited range as the stream announces.
TEST(OpenH264, PureColoursComeBackFromARealDecoderWithinAFewLevels) {
  struct Case {
    const char* name;
    Rgb colour;
  } cases[] = {
      {"red", {255, 0, 0}},       {"green", {0, 255, 0}}, {"blue", {0, 0, 255}},
      {"white", {255, 255, 255}}, {"black", {0, 0, 0}},   {"mid-grey", {128, 128, 128}},
  };
  // The screen is twice the frame in each direction, so the picture has to pass through the
  // scaler.
  constexpr uint32_t kScreenW = 320, kScreenH = 180, kW = 160, kH = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bgrx(size_t{kScreenW} * kScreenH * 4);
    for (size_t i = 0; i < bgrx.size(); i += 4) {
      bgrx[i] = uint8_t(c.colour.b);
      bgrx[i + 1] = uint8_t(c.colour.g);
      bgrx[i + 2] = uint8_t(c.colour.r);
      bgrx[i + 3] = 0xff;
    }
    cp::Frame frame;
    frame.width = kW;
    frame.height = kH;
    frame.pixel_buffer = cp::bgrx_buffer(kScreenW, kScreenH, std::move(bgrx));
    // QP bound 40, as the factory makes the software encoder.
    auto e = enc::create_openh264({kW, kH, 1'000'000, 30, enc::Profile::High}, 40);
    ASSERT_TRUE(e.has_value()) << e.error();
    // A forced key frame makes this single unit decodable on its own, with parameter sets and an
    // IDR slice.
    auto out = (*e)->encode(frame, true);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_FALSE(out->data.empty());
    auto decoder = vxr::test::TestH264Decoder::create();
    ASSERT_NE(decoder, nullptr);
    auto pic = decoder->decode(out->data);
    ASSERT_TRUE(pic.has_value());
    // 90 is not a multiple of 16, so the stream codes 96 rows and announces a crop; losing the
    // crop would show in the height.
    ASSERT_EQ(pic->width, int(kW));
    ASSERT_EQ(pic->height, int(kH));
    // The mean of what is shown: the codec's own small errors at the edges of
    // the picture stay apart from a wrong matrix, which shifts every pixel.
    double sum[3] = {};
    for (int y = 0; y < pic->height; ++y)
      for (int x = 0; x < pic->width; ++x) {
        // One chroma sample serves 2x2 pixels, in planes without padding: x = 5, y = 3 reads index
        // 1 * 80 + 2 = 82.
        const size_t ci = size_t(y / 2) * size_t(pic->width / 2) + size_t(x / 2);
        const Rgb got = bt709_rgb(pic->y[size_t(y) * size_t(pic->width) + size_t(x)], pic->u[ci], pic->v[ci]);
        sum[0] += got.r;
        sum[1] += got.g;
        sum[2] += got.b;
      }
    const double n = double(pic->width) * pic->height;
    EXPECT_NEAR(sum[0] / n, c.colour.r, 3);
    EXPECT_NEAR(sum[1] / n, c.colour.g, 3);
    EXPECT_NEAR(sum[2] / n, c.colour.b, 3);
  }
}
