#include "video/video.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Red: Y 81, Cb 90, Cr 240; blue: Y 41, Cb 240, Cr 110 (BT.601, video range).
    for (size_t y : {size_t{0}, h - 1}) {
      EXPECT_NEAR(out.i420[y * w], 81, 2);
      EXPECT_NEAR(out.i420[y * w + w - 1], 41, 2);
    }
    for (size_t j : {size_t{0}, h / 2 - 1}) {
      EXPECT_NEAR(u[j * cw], 90, 2);
      EXPECT_NEAR(v[j * cw], 240, 2);
      EXPECT_NEAR(u[j * cw + cw - 1], 240, 2);
      EXPECT_NEAR(v[j * cw + cw - 1], 110, 2);
    }
  }
  // 1920×1080: 2,073,600 luma, then 518,400 U and 518,400 V.
  video::I420Scratch scratch;
  const auto big = frame_of(halves(1920, 1080, {1, 2, 3}, {4, 5, 6}), 1920, 1080);
  EXPECT_EQ(video::to_i420(big, scratch).i420.size(), 3'110'400u);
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
