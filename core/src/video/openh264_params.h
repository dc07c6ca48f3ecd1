// The software encoder's settings, in one place for the encoder and for the
// benchmark that measures OpenH264 itself.
#pragma once

#include "video/encoder.h"

#include <wels/codec_api.h>

#include <cstdint>

namespace vxr::core::encoder {

// The upper QP bound the factory gives the software encoder.
inline constexpr uint8_t kSoftwareQpBound = 40;

// Screen content, bitrate rate control at `params`' bitrate and frame rate,
// Baseline, one slice, frame skipping on, QP 10 … qp_bound (limited to
// 12 … 51), OpenH264's own thread choice, BT.709 signalled. The picture size
// is left to the caller.
SEncParamExt openh264_params(ISVCEncoder* e, const EncoderParams& params, uint8_t qp_bound);

}  // namespace vxr::core::encoder
