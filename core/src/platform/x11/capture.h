// Screen capture of one monitor: a thread per capture with its own X
// connection, XShm grabs (XGetImage when shared memory is unavailable) taken
// only after XDamage or the pointer reported a change, the XFixes cursor drawn
// in. The picture is handed over as the server gave it (BGRX, at the
// monitor's size, in the shared-memory image it was grabbed into); the
// frame's size says what the maximum width scales it to, and the encoder
// converts and scales the frames it encodes.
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
// `prepared` (from prepare_capture) is used when it was made for `screen`:
// the connection, its grab buffers and damage object are then taken over,
// and the start makes no round trip to the server.
std::expected<platform::CaptureHandle, std::string> start_capture(const std::string& display,
                                                                  uint32_t screen, uint32_t fps,
                                                                  uint32_t max_width,
                                                                  platform::FrameSink sink,
                                                                  platform::PreparedCaptureRef prepared = nullptr);

// What start_capture sets up before its thread starts, for `screen`, with
// no picture taken; the same failure texts. Blocks like start_capture.
std::expected<platform::PreparedCaptureRef, std::string> prepare_capture(const std::string& display,
                                                                         uint32_t screen);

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
