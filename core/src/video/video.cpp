#include "video/video.h"

#include <libyuv/convert.h>

namespace vxr::core::video {
namespace {

// Whether w×h pixels of both planes can be read within the buffer as it reports itself.
bool readable(const platform::PixelBuffer& b, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return false;
  if (b.y_stride < w || b.uv_stride < w) return false;
  const size_t y_need = size_t{b.y_stride} * (h - 1) + w;
  const size_t uv_need = size_t{b.uv_stride} * (h / 2 - 1) + w;
  return b.y.size() >= y_need && b.uv.size() >= uv_need;
}

void fill(const Frame& frame, Frame& out) {
  out.i420.assign(size_t(frame.width) * frame.height * 3 / 2, 16);
  out.captured_at = frame.captured_at;
  out.width = frame.width;
  out.height = frame.height;
  out.pixel_buffer = frame.pixel_buffer;
}

}  // namespace

const Frame& to_i420(const Frame& frame, Frame& scratch) {
  if (!frame.i420.empty()) return frame;
  const auto* buf = frame.pixel_buffer.get();
  const uint32_t w = buf ? buf->width & ~1u : 0;
  const uint32_t h = buf ? buf->height & ~1u : 0;
  if (!buf || !readable(*buf, w, h)) {
    fill(frame, scratch);
    return scratch;
  }
  // Halves of the unrounded plane size equal those of the rounded one, so
  // the chroma planes are (w/2)·(h/2) each.
  const size_t luma = size_t{w} * h;
  scratch.i420.resize(luma * 3 / 2);
  uint8_t* y = scratch.i420.data();
  uint8_t* u = y + luma;
  uint8_t* v = u + luma / 4;
  libyuv::NV12ToI420(buf->y.data(), int(buf->y_stride), buf->uv.data(), int(buf->uv_stride), y, int(w),
                     u, int(w / 2), v, int(w / 2), int(w), int(h));
  scratch.captured_at = frame.captured_at;
  scratch.width = w;
  scratch.height = h;
  scratch.pixel_buffer.reset();
  return scratch;
}

}  // namespace vxr::core::video
