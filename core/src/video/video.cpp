#include "video/video.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

namespace vxr::core::video {
namespace {

// Whether the buffer's bytes hold the picture as it reports itself.
bool readable(const platform::PixelBuffer& b) {
  if (b.width == 0 || b.height == 0 || b.stride < uint64_t{b.width} * 4) return false;
  return b.bgrx.size() >= size_t{b.stride} * (b.height - 1) + size_t{b.width} * 4;
}

void fill(const Frame& frame, uint32_t w, uint32_t h, Frame& out) {
  out.i420.assign(size_t{w} * h * 3 / 2, 16);
  out.captured_at = frame.captured_at;
  out.width = w;
  out.height = h;
  out.pixel_buffer = frame.pixel_buffer;
}

}  // namespace

const Frame& to_i420(const Frame& frame, I420Scratch& scratch) {
  if (!frame.i420.empty()) return frame;
  Frame& out = scratch.frame;
  const uint32_t w = uint32_t(frame.width) & ~1u, h = uint32_t(frame.height) & ~1u;
  const auto* buf = frame.pixel_buffer.get();
  if (!buf || !readable(*buf) || w == 0 || h == 0) {
    fill(frame, w, h, out);
    return out;
  }
  const uint8_t* src = buf->bgrx.data();
  int src_stride = int(buf->stride);
  if (buf->width != w || buf->height != h) {
    // Scaled as BGRX first: the smaller picture is then converted, and the
    // filter works on the colours rather than on subsampled chroma.
    scratch.scaled.resize(size_t{w} * h * 4);
    libyuv::ARGBScale(src, src_stride, int(buf->width), int(buf->height), scratch.scaled.data(), int(w) * 4,
                      int(w), int(h), libyuv::kFilterBilinear);
    src = scratch.scaled.data();
    src_stride = int(w) * 4;
  }
  const size_t luma = size_t{w} * h;
  out.i420.resize(luma * 3 / 2);
  uint8_t* y = out.i420.data();
  uint8_t* u = y + luma;
  uint8_t* v = u + luma / 4;
  libyuv::ARGBToI420(src, src_stride, y, int(w), u, int(w / 2), v, int(w / 2), int(w), int(h));
  out.captured_at = frame.captured_at;
  out.width = w;
  out.height = h;
  out.pixel_buffer.reset();
  return out;
}

}  // namespace vxr::core::video
