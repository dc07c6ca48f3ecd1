// Captured frames as the software encoder needs them: planar 4:2:0 (I420).
//
// Thread contract: pure functions; they run on the pump's encoder thread.
// The pixel buffer is shared with the capture and only read.
#pragma once

#include "platform/platform.h"

namespace vxr::core::video {

using platform::Frame;

// `frame` itself when it already carries I420 bytes; otherwise `scratch`
// filled with the frame's I420 form and returned. An NV12 buffer of W×H
// gives a frame of W and H rounded down to even. A frame without a readable
// buffer (none, or planes shorter than their sizes and strides claim) gives
// a frame of the same size whose bytes are all 16. Never fails. `scratch`'s
// byte vector is reused, so a caller that keeps it across frames does not
// allocate per frame.
const Frame& to_i420(const Frame& frame, Frame& scratch);

}  // namespace vxr::core::video
