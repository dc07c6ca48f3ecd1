/*
 * Produces real H.264 from synthetic pictures with OpenH264. create() configures a single-layer
 * Baseline encoder, and each encode() draws the picture for its index into one reused I420 buffer,
 * compresses it and joins the resulting NAL units into one access unit. The picture depends only
 * on index and size, so runs get the same input.
 */
#include "h264_test_encoder.h"

#include <wels/codec_api.h>

#include <cstring>

namespace vxr::test {
namespace {

struct EncoderDeleter {
  void operator()(ISVCEncoder* e) const {
    e->Uninitialize();
    WelsDestroySVCEncoder(e);
  }
};

class OpenH264Test final : public TestH264Encoder {
 public:
  OpenH264Test(std::unique_ptr<ISVCEncoder, EncoderDeleter> enc, int w, int h)
      : enc_(std::move(enc)), w_(w), h_(h), yuv_(size_t(w) * h * 3 / 2) {}

  std::vector<uint8_t> encode(int index, bool force_idr, bool& idr) override {
    uint8_t* y = yuv_.data();
    uint8_t* u = y + size_t(w_) * h_;
    uint8_t* v = u + size_t(w_ / 2) * (h_ / 2);
    // A diagonal gradient that moves by 4 levels per index, so consecutive pictures differ. Luma
    // repeats after 64 indexes, as 64 * 4 = 256 wraps to 0.
    for (int r = 0; r < h_; ++r)
      for (int c = 0; c < w_; ++c) y[size_t(r) * w_ + c] = uint8_t((r + c + index * 4) & 0xff);
    std::memset(u, 128 + (index % 32), size_t(w_ / 2) * (h_ / 2));
    std::memset(v, 96, size_t(w_ / 2) * (h_ / 2));
    if (force_idr) enc_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iPicWidth = w_;
    pic.iPicHeight = h_;
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = w_;
    pic.iStride[1] = pic.iStride[2] = w_ / 2;
    pic.pData[0] = y;
    pic.pData[1] = u;
    pic.pData[2] = v;
    // Milliseconds at roughly 30 frames a second, whatever fps was given: index 3 is stamped 99.
    pic.uiTimeStamp = index * 33;
    SFrameBSInfo info{};
    std::vector<uint8_t> out;
    idr = false;
    // A failed or skipped frame returns no bytes, with idr already set to false.
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return out;
    idr = info.eFrameType == videoFrameTypeIDR;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      int len = 0;
      // A layer's NAL units lie back to back in pBsBuf, so the summed lengths give the span to
      // copy: 10 and 5 bytes make 15.
      for (int n = 0; n < layer.iNalCount; ++n) len += layer.pNalLengthInByte[n];
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + len);
    }
    return out;
  }

 private:
  std::unique_ptr<ISVCEncoder, EncoderDeleter> enc_;
  int w_, h_;
  std::vector<uint8_t> yuv_;
};

}  // namespace

std::unique_ptr<TestH264Encoder> TestH264Encoder::create(int width, int height, int fps) {
  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || !raw) return nullptr;
  SEncParamExt p{};
  // Fills in the library's defaults first; the assignments below override only what matters here.
  raw->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = 1'000'000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = float(fps);
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.iMultipleThreadIdc = 1;
  // Zero turns off periodic intra frames, so they do not appear at fixed intervals.
  p.uiIntraPeriod = 0;
  // Keeps the parameter set ids the same from one IDR to the next.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  // Selects CAVLC, since Baseline does not allow CABAC.
  p.iEntropyCodingModeFlag = 0;
  auto& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = float(fps);
  layer.iSpatialBitrate = 1'000'000;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (raw->InitializeExt(&p) != 0) {
    // The deleter is attached only after initialisation succeeds, so this path destroys the
    // encoder directly, without Uninitialize.
    WelsDestroySVCEncoder(raw);
    return nullptr;
  }
  int format = videoFormatI420;
  raw->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return std::make_unique<OpenH264Test>(std::unique_ptr<ISVCEncoder, EncoderDeleter>(raw), width, height);
}

}  // namespace vxr::test
