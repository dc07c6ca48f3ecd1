/*
 * Starts from the encoder's own defaults and overrides them for live screen content, with one
 * spatial layer that repeats the stream's rates.
 */
#include "video/openh264_params.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace vxr::core::encoder {

SEncParamExt openh264_params(ISVCEncoder* e, const EncoderParams& p, uint8_t qp_bound) {
  SEncParamExt c;
  std::memset(&c, 0, sizeof c);
  e->GetDefaultParams(&c);
  const float fps = float(std::max(p.fps, 1u));
  // Capped before the signed conversion: 3,000,000,000 becomes 2,147,483,647 instead of turning
  // negative.
  const int bitrate = int(std::min<uint32_t>(p.bitrate, INT32_MAX));
  c.iUsageType = SCREEN_CONTENT_REAL_TIME;
  c.iRCMode = RC_BITRATE_MODE;
  c.iTargetBitrate = bitrate;
  c.fMaxFrameRate = fps;
  c.iTemporalLayerNum = 1;
  c.iSpatialLayerNum = 1;
  c.iMinQp = 10;
  // The floor of 12 keeps the maximum above iMinQp: a bound of 5 gives 12, 40 stays, and 60 gives
  // 51, the highest QP in 8-bit H.264.
  c.iMaxQp = std::clamp<int>(qp_bound, 12, 51);
  c.bEnableFrameSkip = true;
  c.bEnableDenoise = false;
  c.bEnableBackgroundDetection = true;
  c.bEnableAdaptiveQuant = true;
  c.bEnableSceneChangeDetect = true;
  c.bEnableLongTermReference = false;
  c.iLtrMarkPeriod = 30;
  c.iComplexityMode = MEDIUM_COMPLEXITY;
  // Zero means no periodic key frames; after the first, they come when the caller forces one.
  c.uiIntraPeriod = 0;
  c.eSpsPpsIdStrategy = CONSTANT_ID;
  c.iMultipleThreadIdc = 0;
  c.iLoopFilterDisableIdc = 0;
  auto& l = c.sSpatialLayers[0];
  l.fFrameRate = fps;
  l.iSpatialBitrate = bitrate;
  l.iMaxSpatialBitrate = bitrate;
  l.uiProfileIdc = PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = 1;
  l.bVideoSignalTypePresent = true;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_BT709;
  l.uiTransferCharacteristics = TRC_BT709;
  l.uiColorMatrix = CM_BT709;
  return c;
}

}  // namespace vxr::core::encoder
