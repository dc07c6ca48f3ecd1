#include "video/video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace cp = vxr::core::platform;
namespace video = vxr::core::video;

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// A BGRX picture whose left half is `left` and right half `right`, rows of
// 4·w + pad bytes (the padding 0xEE, which must not show).
cp::PixelBufferRef halves(uint32_t w, uint32_t h, Rgb left, Rgb right, uint32_t pad = 0) {
  const uint32_t stride = w * 4 + pad;
  std::vector<uint8_t> bgrx(size_t{stride} * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = x < w / 2 ? left : right;
      uint8_t* p = &bgrx[size_t{y} * stride + x * 4];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 0;
    }
  return cp::bgrx_buffer(w, h, std::move(bgrx), stride);
}

cp::Frame frame_of(cp::PixelBufferRef b, uint64_t w, uint64_t h) {
  cp::Frame f;
  f.captured_at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(7);
  f.width = w;
  f.height = h;
  f.pixel_buffer = std::move(b);
  return f;
}

}  // namespace

TEST(ToI420, AFrameWithI420BytesIsReturnedItself) {
  cp::Frame f = frame_of(halves(4, 4, {0, 0, 0}, {0, 0, 0}), 4, 4);
  f.i420.assign(24, 1);
  video::I420Scratch scratch;
  const cp::Frame& out = video::to_i420(f, scratch);
  EXPECT_EQ(&out, &f);
  EXPECT_TRUE(scratch.frame.i420.empty());
}

TEST(ToI420, ConvertsAndScalesBgrxWithVideoRangeColours) {
  struct Case {
    uint32_t w, h, pad;
    uint64_t frame_w, frame_h;
  } cases[] = {
      {8, 4, 0, 8, 4},
      {8, 4, 0, 4, 2},          // scaled in the same step
      {64, 48, 32, 64, 48},     // rows with padding
      {1921, 1081, 0, 1920, 1080},  // the frame's even size of an odd screen
      {16, 8, 0, 17, 9},        // an odd frame size is rounded down to even
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pad " << c.pad << " -> " << c.frame_w);
    // Left half red, right half blue.
    const cp::Frame src = frame_of(halves(c.w, c.h, {255, 0, 0}, {0, 0, 255}, c.pad), c.frame_w, c.frame_h);
    video::I420Scratch scratch;
    const cp::Frame& out = video::to_i420(src, scratch);
    ASSERT_EQ(&out, &scratch.frame);
    const uint64_t w = c.frame_w & ~uint64_t{1}, h = c.frame_h & ~uint64_t{1};
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.captured_at, src.captured_at);
    EXPECT_EQ(out.pixel_buffer, nullptr);
    const size_t luma = w * h;
    ASSERT_EQ(out.i420.size(), luma * 3 / 2);
    const uint8_t* u = out.i420.data() + luma;
    const uint8_t* v = u + luma / 4;
    const size_t cw = w / 2;
    // Red: Y 63, Cb 102, Cr 240; blue: Y 32, Cb 240, Cr 118 (BT.709, limited range).
    for (size_t y : {size_t{0}, h - 1}) {
      EXPECT_NEAR(out.i420[y * w], 63, 1);
      EXPECT_NEAR(out.i420[y * w + w - 1], 32, 1);
    }
    for (size_t j : {size_t{0}, h / 2 - 1}) {
      EXPECT_NEAR(u[j * cw], 102, 1);
      EXPECT_NEAR(v[j * cw], 240, 1);
      EXPECT_NEAR(u[j * cw + cw - 1], 240, 1);
      EXPECT_NEAR(v[j * cw + cw - 1], 118, 1);
    }
  }
  // 1920×1080: 2,073,600 luma, then 518,400 U and 518,400 V.
  video::I420Scratch scratch;
  const auto big = frame_of(halves(1920, 1080, {1, 2, 3}, {4, 5, 6}), 1920, 1080);
  EXPECT_EQ(video::to_i420(big, scratch).i420.size(), 3'110'400u);
}

// The BT.709 limited-range values, rounded to the nearest level, that the
// stream's signal info makes a viewer expect.
TEST(ToI420, ColoursAreBt709LimitedRangeRoundedToTheNearestLevel) {
  struct Case {
    const char* name;
    Rgb colour;
    int y, cb, cr;
  } cases[] = {
      {"red", {255, 0, 0}, 63, 102, 240},      {"green", {0, 255, 0}, 173, 42, 26},
      {"blue", {0, 0, 255}, 32, 240, 118},     {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},      {"mid-grey", {128, 128, 128}, 126, 128, 128},
      {"yellow", {255, 255, 0}, 219, 16, 138}, {"cyan", {0, 255, 255}, 188, 154, 16},
      {"magenta", {255, 0, 255}, 78, 214, 230}, {"dark grey", {1, 1, 1}, 17, 128, 128},
      // 16 + 219·0.2126·3/255 = 16.548: rounded up, not cut.
      {"faint red", {3, 0, 0}, 17, 128, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video::I420Scratch scratch;
    const auto& out = video::to_i420(frame_of(halves(4, 2, c.colour, c.colour), 4, 2), scratch);
    ASSERT_EQ(out.i420.size(), 12u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out.i420[i], c.y);
    EXPECT_EQ(out.i420[8], c.cb);
    EXPECT_EQ(out.i420[10], c.cr);
  }
}

// Each chroma sample is the colour of its 2×2 block on average: red and blue
// columns in turn give the chroma halfway between theirs.
TEST(ToI420, ChromaIsTheMeanOfItsTwoByTwoBlock) {
  const uint32_t w = 8, h = 4;
  std::vector<uint8_t> bgrx(size_t{w} * h * 4, 0);
  for (uint32_t i = 0; i < w * h; ++i) {
    const bool red = i % 2 == 0;
    bgrx[i * 4 + (red ? 2 : 0)] = 255;
  }
  video::I420Scratch scratch;
  const auto& out = video::to_i420(frame_of(cp::bgrx_buffer(w, h, std::move(bgrx)), w, h), scratch);
  for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(out.i420[x], x % 2 == 0 ? 63 : 32);
  const uint8_t* u = out.i420.data() + w * h;
  const uint8_t* v = u + w * h / 4;
  for (uint32_t i = 0; i < w * h / 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(u[i], 171);  // (102.34 + 240) / 2
    EXPECT_EQ(v[i], 179);  // (240 + 117.73) / 2
  }
}

// Every sample of a busy picture against the definition, at widths that
// leave work for each of the conversion's step sizes (32, 16 and single
// pixels) and rows with padding: a sample off by more than rounding, or in
// the wrong place, shows.
TEST(ToI420, EverySampleOfABusyPictureIsItsBt709Value) {
  auto level = [](double v) { return int(std::floor(v + 0.5)); };
  constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  for (uint32_t w : {58u, 96u, 250u}) {
    SCOPED_TRACE(w);
    const uint32_t h = 6, stride = w * 4 + 12;
    std::vector<uint8_t> bgrx(size_t{stride} * h, 0xEE);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w * 4; ++x) bgrx[size_t{y} * stride + x] = uint8_t((x * 37 + y * 101) * 2654435761u >> 24);
    const std::vector<uint8_t> pixels = bgrx;
    video::I420Scratch scratch;
    const auto& out = video::to_i420(frame_of(cp::bgrx_buffer(w, h, std::move(bgrx), stride), w, h), scratch);
    auto rgb = [&](uint32_t x, uint32_t y, int c) { return double(pixels[size_t{y} * stride + x * 4 + c]); };
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const double luma = kr * rgb(x, y, 2) + kg * rgb(x, y, 1) + kb * rgb(x, y, 0);
        ASSERT_NEAR(out.i420[size_t{y} * w + x], level(16 + luma * 219 / 255), 1) << x << "," << y;
      }
    const uint8_t* u = out.i420.data() + size_t{w} * h;
    const uint8_t* v = u + size_t{w} * h / 4;
    for (uint32_t y = 0; y < h / 2; ++y)
      for (uint32_t x = 0; x < w / 2; ++x) {
        double r = 0, g = 0, b = 0;
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t dx = 0; dx < 2; ++dx) {
            r += rgb(2 * x + dx, 2 * y + dy, 2) / 4;
            g += rgb(2 * x + dx, 2 * y + dy, 1) / 4;
            b += rgb(2 * x + dx, 2 * y + dy, 0) / 4;
          }
        const double luma = kr * r + kg * g + kb * b;
        const size_t i = size_t{y} * (w / 2) + x;
        ASSERT_NEAR(u[i], level(128 + (b - luma) / (2 * (1 - kb)) * 224 / 255), 1) << x << "," << y;
        ASSERT_NEAR(v[i], level(128 + (r - luma) / (2 * (1 - kr)) * 224 / 255), 1) << x << "," << y;
      }
  }
}

TEST(ToI420, UnreadableBuffersGiveAFillFrame) {
  auto with = [](uint32_t w, uint32_t h, size_t bytes, uint32_t stride) {
    return cp::bgrx_buffer(w, h, std::vector<uint8_t>(bytes, 200), stride);
  };
  struct Case {
    const char* name;
    cp::PixelBufferRef buffer;
  } cases[] = {
      {"no buffer", nullptr},
      {"fewer bytes than claimed", with(16, 16, 16 * 64 - 1, 64)},
      {"stride below the width", with(16, 16, 16 * 64, 32)},
      {"no bytes", with(16, 16, 0, 64)},
      {"no pixels", with(0, 0, 64, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cp::Frame src;
    src.width = 16;
    src.height = 16;
    src.captured_at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(3);
    src.pixel_buffer = c.buffer;
    video::I420Scratch scratch;
    const cp::Frame& out = video::to_i420(src, scratch);
    EXPECT_EQ(out.width, 16u);
    EXPECT_EQ(out.height, 16u);
    EXPECT_EQ(out.captured_at, src.captured_at);
    EXPECT_EQ(out.pixel_buffer, src.pixel_buffer);
    ASSERT_EQ(out.i420.size(), 384u);
    EXPECT_EQ(std::count(out.i420.begin(), out.i420.end(), 16), 384);
  }
}
