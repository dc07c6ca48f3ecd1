// The one record of an encoded picture from the encoder to the video track:
// what the pump queues, hands to its track and the adapter pushes into the
// stream. A plain value type without dependencies, so the pump can make it
// without knowing the adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace vxr::core::webrtc {

// One H.264 access unit in Annex-B form (start codes), SPS/PPS in front of
// every IDR.
struct AccessUnit {
  std::vector<uint8_t> bytes;
  // On any monotonic origin; strictly increasing from unit to unit of a
  // track, by at least one 90 kHz tick (the pump's writer sees to it). The
  // sink only moves them onto its stream's clock.
  std::chrono::nanoseconds pts{0};
  std::chrono::nanoseconds duration{0};  // since the previous unit
  // An IDR picture: a decoder can start here. Set by the encoder that made
  // the unit, so nobody reads it back out of the NAL units.
  bool keyframe = false;
};

}  // namespace vxr::core::webrtc
