#include "video/video.h"

#include <gtest/gtest.h>

#include <memory>

namespace cp = vxr::core::platform;
namespace video = vxr::core::video;

namespace {

// An NV12 buffer whose luma is (x + y) and whose chroma pairs are (Cb = x, Cr = 200 + y).
std::shared_ptr<cp::PixelBuffer> pattern(uint32_t w, uint32_t h, uint32_t pad = 0) {
  auto b = std::make_shared<cp::PixelBuffer>();
  b->width = w;
  b->height = h;
  b->y_stride = w + pad;
  b->uv_stride = (w + 1) / 2 * 2 + pad;
  b->y.assign(size_t{b->y_stride} * h, 0);
  b->uv.assign(size_t{b->uv_stride} * ((h + 1) / 2), 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) b->y[y * b->y_stride + x] = uint8_t(x + y);
  for (uint32_t j = 0; j < (h + 1) / 2; ++j)
    for (uint32_t i = 0; i < (w + 1) / 2; ++i) {
      b->uv[j * b->uv_stride + 2 * i] = uint8_t(i);
      b->uv[j * b->uv_stride + 2 * i + 1] = uint8_t(200 + j);
    }
  return b;
}

cp::Frame frame_of(std::shared_ptr<cp::PixelBuffer> b) {
  cp::Frame f;
  f.captured_at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(7);
  f.width = b->width & ~1u;
  f.height = b->height & ~1u;
  f.pixel_buffer = std::move(b);
  return f;
}

}  // namespace

TEST(ToI420, AFrameWithI420BytesIsReturnedItself) {
  cp::Frame f = frame_of(pattern(4, 4));
  f.i420.assign(24, 1);
  cp::Frame scratch;
  const cp::Frame& out = video::to_i420(f, scratch);
  EXPECT_EQ(&out, &f);
  EXPECT_TRUE(scratch.i420.empty());
}

TEST(ToI420, ConvertsNv12Planes) {
  struct Case {
    uint32_t w, h, pad;
    uint64_t out_w, out_h;
  } cases[] = {
      {1920, 1080, 0, 1920, 1080},
      {1921, 1081, 0, 1920, 1080},  // odd plane size: rounded down, chroma from 960×540
      {64, 48, 32, 64, 48},         // rows with padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pad " << c.pad);
    cp::Frame src = frame_of(pattern(c.w, c.h, c.pad));
    cp::Frame scratch;
    const cp::Frame& out = video::to_i420(src, scratch);
    ASSERT_EQ(&out, &scratch);
    EXPECT_EQ(out.width, c.out_w);
    EXPECT_EQ(out.height, c.out_h);
    EXPECT_EQ(out.captured_at, src.captured_at);
    EXPECT_EQ(out.pixel_buffer, nullptr);
    const size_t luma = c.out_w * c.out_h;
    ASSERT_EQ(out.i420.size(), luma * 3 / 2);
    const uint8_t* u = out.i420.data() + luma;
    const uint8_t* v = u + luma / 4;
    const size_t cw = c.out_w / 2, ch = c.out_h / 2;
    for (size_t y : {size_t{0}, size_t{1}, c.out_h - 1})
      for (size_t x : {size_t{0}, size_t{5}, c.out_w - 1})
        EXPECT_EQ(out.i420[y * c.out_w + x], uint8_t(x + y));
    for (size_t j : {size_t{0}, ch - 1})
      for (size_t i : {size_t{0}, size_t{3}, cw - 1}) {
        EXPECT_EQ(u[j * cw + i], uint8_t(i));
        EXPECT_EQ(v[j * cw + i], uint8_t(200 + j));
      }
  }
  // 1920×1080: 2,073,600 luma, then 518,400 U and 518,400 V.
  cp::Frame scratch;
  EXPECT_EQ(video::to_i420(frame_of(pattern(1920, 1080)), scratch).i420.size(), 3'110'400u);
}

TEST(ToI420, UnreadableBuffersGiveAFillFrame) {
  struct Case {
    const char* name;
    std::shared_ptr<cp::PixelBuffer> buffer;
  } cases[] = {
      {"no buffer", nullptr},
      {"luma plane shorter than claimed", [] {
         auto b = pattern(16, 16);
         b->y.resize(100);
         return b;
       }()},
      {"chroma plane shorter than claimed", [] {
         auto b = pattern(16, 16);
         b->uv.resize(16 * 7);
         return b;
       }()},
      {"stride below the width", [] {
         auto b = pattern(16, 16);
         b->y_stride = 8;
         return b;
       }()},
      {"empty planes", [] {
         auto b = pattern(16, 16);
         b->y.clear();
         b->uv.clear();
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cp::Frame src;
    src.width = 16;
    src.height = 16;
    src.captured_at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(3);
    src.pixel_buffer = c.buffer;
    cp::Frame scratch;
    const cp::Frame& out = video::to_i420(src, scratch);
    EXPECT_EQ(out.width, 16u);
    EXPECT_EQ(out.height, 16u);
    EXPECT_EQ(out.captured_at, src.captured_at);
    EXPECT_EQ(out.pixel_buffer, src.pixel_buffer);
    ASSERT_EQ(out.i420.size(), 384u);
    EXPECT_EQ(std::count(out.i420.begin(), out.i420.end(), 16), 384);
  }
}
