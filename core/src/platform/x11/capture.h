// Screen capture of one monitor: a thread per capture with its own X
// connection, XShm grabs (XGetImage when shared memory is unavailable) taken
// only after XDamage or the pointer reported a change, the XFixes cursor drawn
// in, scaled and converted to NV12 with libyuv.
//
// Thread contract: start_capture may be called from any thread and blocks
// until the connection and the grab buffers are set up. The sink runs on the
// capture's thread, one frame at a time. Dropping the handle (from any thread
// but the sink's own) stops the thread and waits for it; no sink call
// follows. A handle dropped inside its own sink stops after that call.
#pragma once

#include "platform/platform.h"
#include "platform/x11/input_model.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vxr::core::platform_x11 {

// Failure texts: "cannot open X display ...", "nie znaleziono ekranu" (no
// monitor), "XDamage unavailable", "unsupported pixel format", or the failing
// grab set-up step.
std::expected<platform::CaptureHandle, std::string> start_capture(const std::string& display,
                                                                  uint32_t screen, uint32_t fps,
                                                                  uint32_t max_width,
                                                                  platform::FrameSink sink);

// Converts a BGRX picture (X's 32-bit little-endian layout) of `w`×`h` to an
// NV12 buffer of `out_w`×`out_h` (even sizes), scaling bilinearly when the
// sizes differ. `scratch` keeps the scaling buffer between calls.
platform::PixelBufferRef to_nv12(const uint8_t* bgrx, uint32_t stride, uint32_t w, uint32_t h,
                                 uint32_t out_w, uint32_t out_h, std::vector<uint8_t>& scratch);

// One grab of a monitor rectangle with the cursor drawn in: the building
// block of the capture thread, open for the benchmark.
class Grabber {
 public:
  static std::expected<std::unique_ptr<Grabber>, std::string> create(const std::string& display,
                                                                     uint32_t screen,
                                                                     uint32_t max_width);
  virtual ~Grabber() = default;
  virtual std::expected<platform::Frame, std::string> grab() = 0;
};

}  // namespace vxr::core::platform_x11
