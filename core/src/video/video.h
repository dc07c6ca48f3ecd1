// Captured frames as the software encoder needs them: planar 4:2:0 (I420),
// BT.709 limited range, the colours the stream's video signal info announces.
// The one conversion of a captured picture: it runs only for
// frames that are encoded, at the encoder's rate, not for each capture.
//
// Thread contract: a function of its arguments; it runs on the pump's encoder
// thread. The pixel buffer is shared with the capture and only read.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <vector>

namespace vxr::core::video {

using platform::Frame;

// What to_i420 keeps between calls, so that a caller holding it across
// frames does not allocate per frame.
struct I420Scratch {
  Frame frame;                  // the converted frame returned
  std::vector<uint8_t> scaled;  // the picture scaled, before its conversion
};

// `frame` itself when it already carries I420 bytes; otherwise `scratch`'s
// frame filled with the I420 form of the BGRX picture at the frame's size
// (rounded down to even), scaled bilinearly in the same step when the
// picture is of another size; each chroma sample is of the mean colour of its
// 2×2 pixels. A frame without a readable buffer (none, or
// fewer bytes than its size and stride claim) gives a frame of its size
// whose bytes are all 16. Never fails.
const Frame& to_i420(const Frame& frame, I420Scratch& scratch);

}  // namespace vxr::core::video
