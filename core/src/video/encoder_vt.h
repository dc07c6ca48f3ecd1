// The hardware H.264 encoder. These machines have no hardware encoder the
// product can drive, so creating one always fails and the factory falls back
// to the software encoder; the interface stays so the factory's choice and
// the pump's fallback work as on a platform that has one.
#pragma once

#include "video/encoder.h"

namespace vxr::core::encoder_vt {

// Always fails here with the reason the hardware encoder is unavailable.
encoder::EncoderResult create(const encoder::EncoderParams& params, bool low_latency);

}  // namespace vxr::core::encoder_vt
