/*
 * Builds H.264 encoders and settles whether hardware or software does the work. The factory tries
 * the hardware backend up to twice and then falls back to a wrapper around one OpenH264 instance.
 * That wrapper turns each frame into I420, initialises or resizes the library when the picture
 * size differs from the last accepted one, and joins the encoded layers into one buffer. The
 * hardware probe runs the same factory once and keeps the answer for later callers.
 */
#include "video/encoder.h"

#include "video/encoder_vt.h"
#include "video/openh264_params.h"
#include "log/log.h"
#include "video/video.h"

#include <wels/codec_api.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vxr::core::encoder {
namespace {

constexpr std::string_view kTarget = "vxr_core::encoder";
constexpr std::string_view kVtTarget = "vxr_core::encoder_vt";

// Uninitialise (harmless when never initialised), then destroy.
struct WelsDeleter {
  void operator()(ISVCEncoder* e) const {
    e->Uninitialize();
    WelsDestroySVCEncoder(e);
  }
};
using WelsEncoder = std::unique_ptr<ISVCEncoder, WelsDeleter>;


class OpenH264Encoder final : public Encoder {
 public:
  OpenH264Encoder(WelsEncoder e, SEncParamExt config, uint32_t bitrate, uint32_t fps)
      : enc_(std::move(e)), config_(config), bitrate_(bitrate), fps_(std::max(fps, 1u)) {}

  std::string_view name() const override { return kSoftwareName; }

  std::expected<EncodedFrame, std::string> encode(const Frame& frame, bool force_keyframe) override {
    const Frame& pic = video::to_i420(frame, scratch_);
    const int w = int(pic.width), h = int(pic.height);
    if (force_keyframe) enc_->ForceIntraFrame(true);
    // After a successful prepare() this holds back until the size changes; otherwise the first
    // encode pays for the initialisation.
    if (!initialized_ || w != width_ || h != height_) {
      if (auto r = initialise(w, h); !r) return std::unexpected(r.error());
    }
    SSourcePicture src;
    std::memset(&src, 0, sizeof src);
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = w;
    src.iPicHeight = h;
    src.iStride[0] = w;
    // The three planes lie back to back without row padding, so both sides must be even. At
    // 640×480 the U plane starts at byte 307200 and the V plane at 384000.
    src.iStride[1] = src.iStride[2] = w / 2;
    auto* base = const_cast<uint8_t*>(pic.i420.data());
    src.pData[0] = base;
    src.pData[1] = base + size_t(w) * h;
    src.pData[2] = base + size_t(w) * h + size_t(w) * h / 4;
    // The rate control spends its budget over these times (and skips frames
    // by them); a constant one gives it no time to pay a frame's bits back.
    src.uiTimeStamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (int rc = enc_->EncodeFrame(&src, &info); rc != cmResultSuccess)
      return std::unexpected(fmt::format("OpenH264 EncodeFrame: {}", rc));
    EncodedFrame out;
    // A frame dropped by the rate control is a success with empty data, not an error, so callers
    // must accept an empty result.
    if (info.eFrameType == videoFrameTypeSkip) return out;
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      // A layer's NAL units sit one after another in pBsBuf, start codes included, so the sum of
      // their lengths is the number of bytes to copy.
      size_t len = 0;
      for (int n = 0; n < layer.iNalCount; ++n) len += size_t(layer.pNalLengthInByte[n]);
      out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + len);
    }
    out.keyframe = info.eFrameType == videoFrameTypeIDR;
    return out;
  }

  void set_rate(uint32_t bitrate, uint32_t fps) override {
    // The budget of a frame is the rate over the frame rate: the pump's pace
    // must be the encoder's too.
    if (fps > 0 && fps != fps_) {
      float rate = float(fps);
      enc_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
      fps_ = fps;
    }
    // This test comes after the frame rate step, so a change of frame rate alone still reaches the
    // library.
    if (bitrate == bitrate_) return;
    SBitrateInfo info{};
    info.iLayer = SPATIAL_LAYER_ALL;
    // The library's field is a signed int: a request of 3,000,000,000 is held at 2,147,483,647
    // instead of turning negative.
    info.iBitrate = int(std::min<uint32_t>(bitrate, INT32_MAX));
    enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &info);
    enc_->SetOption(ENCODER_OPTION_BITRATE, &info);
    bitrate_ = bitrate;
  }

  static bool within_bounds(int64_t w, int64_t h) {
    // Comparing the longer and the shorter side makes orientation irrelevant: 2160×3840 passes
    // like 3840×2160, while 3840×3840 fails on its shorter side.
    return std::max(w, h) <= kSoftwareBounds.width && std::min(w, h) <= kSoftwareBounds.height;
  }

  // Initialises for `w`×`h` ahead of the first encode; any other size (or a
  // refused one) is left to it.
  std::expected<void, std::string> prepare(uint64_t w, uint64_t h) {
    if (w == 0 || h == 0 || !within_bounds(int64_t(w), int64_t(h))) return {};
    return initialise(int(w), int(h));
  }

 private:
  // The recorded size changes only after the library has accepted it, so a refused size is tried
  // again by the next encode that brings it.
  std::expected<void, std::string> initialise(int w, int h) {
    if (!within_bounds(w, h))
      return std::unexpected(fmt::format("Encoder max resolution {0}x{1} horizontal or {1}x{0} vertical",
                                         kSoftwareBounds.width, kSoftwareBounds.height));
    SEncParamExt c = config_;
    c.iPicWidth = w;
    c.iPicHeight = h;
    c.sSpatialLayers[0].iVideoWidth = w;
    c.sSpatialLayers[0].iVideoHeight = h;
    if (!initialized_) {
      // Quiet before the first initialisation too: parameter validation
      // otherwise writes its notes to stderr.
      int quiet = WELS_LOG_QUIET;
      enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
      if (int rc = enc_->InitializeExt(&c); rc != cmResultSuccess)
        return std::unexpected(fmt::format("OpenH264 InitializeExt: {}", rc));
      int level = WELS_LOG_QUIET;
      enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
      int format = videoFormatI420;
      enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    } else {
      // A live instance takes the new size as a parameter change rather than being created again;
      // the intra picture forced afterwards gives the decoder a start at that size.
      if (int rc = enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &c); rc != cmResultSuccess)
        return std::unexpected(fmt::format("OpenH264 SetOption(SVC_ENCODE_PARAM_EXT): {}", rc));
      enc_->ForceIntraFrame(true);
    }
    initialized_ = true;
    width_ = w;
    height_ = h;
    return {};
  }

  WelsEncoder enc_;
  SEncParamExt config_;
  bool initialized_ = false;
  int width_ = 0, height_ = 0;
  uint32_t bitrate_;
  uint32_t fps_;
  video::I420Scratch scratch_;  // reused I420 bytes
};

}  // namespace

std::string_view debug_name(Profile profile) {
  switch (profile) {
    case Profile::ConstrainedBaseline: return "ConstrainedBaseline";
    case Profile::Main: return "Main";
    case Profile::High: return "High";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "ConstrainedBaseline";
}

EncoderResult create_openh264(const EncoderParams& params, uint8_t qp_bound) {
  ISVCEncoder* raw = nullptr;
  const int rc = WelsCreateSVCEncoder(&raw);
  WelsEncoder enc(raw);
  if (rc != 0 || !enc) {
    // Letting go of the pointer keeps the deleter from calling Uninitialize on an instance whose
    // creation was reported as failed.
    enc.release();
    return std::unexpected(fmt::format("OpenH264 WelsCreateSVCEncoder: {}", rc));
  }
  // The parameters are built with the help of the instance, so this must come before enc is moved
  // into the wrapper.
  SEncParamExt config = openh264_params(enc.get(), params, qp_bound);
  auto made = std::make_unique<OpenH264Encoder>(std::move(enc), config, params.bitrate, params.fps);
  if (auto ready = made->prepare(params.width, params.height); !ready) return std::unexpected(ready.error());
  return made;
}

Backends system_backends() {
  return {encoder_vt::create, create_openh264};
}

EncoderResult create(const EncoderParams& params, bool hardware, const Backends& backends) {
  if (hardware) {
    const bool low_latency = params.profile != Profile::Main;
    auto hw = backends.hardware(params, low_latency);
    // High can thus take three attempts (low latency, plain, software), but Main at most two,
    // because its first attempt was already the plain one.
    if (!hw && low_latency) {
      log::info(kVtTarget, "VideoToolbox bez trybu niskiego opoznienia ({})", hw.error());
      hw = backends.hardware(params, false);
    }
    if (hw) return hw;
    // After a retry this is the second attempt's error; the first was logged before it.
    log::warn(kTarget, "VideoToolbox niedostepny: {}", hw.error());
  }
  return backends.software(params, kSoftwareQpBound);
}

EncoderResult create(const EncoderParams& params, bool hardware) {
  return create(params, hardware, system_backends());
}

bool hardware_forbidden() {
  const char* v = std::getenv("VXR_NO_HW");
  return v && std::string_view(v) == "1";
}

bool HardwareProbe::usable() {
  std::call_once(once_, [this] {
    // The factory hides a hardware failure by returning software, so the name has to be compared.
    // An error from both backends also counts as not usable. The trial encoder is destroyed when
    // this lambda ends.
    auto e = create({640, 480, 1'000'000, 30, Profile::High}, true, backends_);
    usable_ = e && (*e)->name() != kSoftwareName;
  });
  return usable_;
}

bool hardware_available() {
  // The variable is read on each call, outside the cached probe, so it also overrides an earlier
  // positive answer.
  if (hardware_forbidden()) return false;
  // Never destroyed: a probe may still be answering while the process exits.
  static auto* probe = new HardwareProbe(system_backends());
  return probe->usable();
}

bool probe_hardware() { return hardware_available(); }

}  // namespace vxr::core::encoder
