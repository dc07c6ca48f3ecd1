/*
 * Wraps OpenH264's decoder so that one access unit goes in and at most one tightly packed I420
 * picture comes out. create() sets up the library object and hands it to the wrapper, whose
 * deleter shuts it down; decode() copies the planes out, so a picture stays valid after later
 * calls.
 */
#include "h264_test_decoder.h"

#include <wels/codec_api.h>

#include <cstring>

namespace vxr::test {
namespace {

struct DecoderDeleter {
  void operator()(ISVCDecoder* d) const {
    d->Uninitialize();
    WelsDestroyDecoder(d);
  }
};

void copy_plane(const uint8_t* src, int stride, int w, int h, std::vector<uint8_t>& out) {
  out.resize(size_t(w) * h);
  // Drops the row padding: with w 4 and stride 8, row 2 is read from offset 16 and written at 8.
  for (int r = 0; r < h; ++r) std::memcpy(out.data() + size_t(r) * w, src + size_t(r) * stride, size_t(w));
}

class OpenH264Decoder final : public TestH264Decoder {
 public:
  explicit OpenH264Decoder(std::unique_ptr<ISVCDecoder, DecoderDeleter> dec) : dec_(std::move(dec)) {}

  std::optional<DecodedPicture> decode(const std::vector<uint8_t>& au) override {
    uint8_t* planes[3] = {};
    SBufferInfo info{};
    if (dec_->DecodeFrameNoDelay(au.data(), int(au.size()), planes, &info) != dsErrorFree) return std::nullopt;
    // A call can succeed without a picture being ready; only status 1 means the planes are filled.
    if (info.iBufferStatus != 1) return std::nullopt;
    const auto& b = info.UsrData.sSystemBuffer;
    DecodedPicture p;
    p.width = b.iWidth;
    p.height = b.iHeight;
    copy_plane(planes[0], b.iStride[0], p.width, p.height, p.y);
    copy_plane(planes[1], b.iStride[1], p.width / 2, p.height / 2, p.u);
    // Both chroma planes share the second stride, as the library reports just two.
    copy_plane(planes[2], b.iStride[1], p.width / 2, p.height / 2, p.v);
    return p;
  }

 private:
  std::unique_ptr<ISVCDecoder, DecoderDeleter> dec_;
};

}  // namespace

std::unique_ptr<TestH264Decoder> TestH264Decoder::create() {
  ISVCDecoder* raw = nullptr;
  if (WelsCreateDecoder(&raw) != 0 || !raw) return nullptr;
  std::unique_ptr<ISVCDecoder, DecoderDeleter> dec(raw);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // With concealment off, damaged input is not patched up into a plausible picture.
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  if (dec->Initialize(&param) != cmResultSuccess) {
    // release() bypasses the deleter, which would call Uninitialize on a decoder that never
    // initialised.
    WelsDestroyDecoder(dec.release());
    return nullptr;
  }
  int quiet = WELS_LOG_QUIET;
  dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  return std::make_unique<OpenH264Decoder>(std::move(dec));
}

}  // namespace vxr::test
