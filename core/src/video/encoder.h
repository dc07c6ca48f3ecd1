// The H.264 encoder interface of the video pipeline, its software
// implementation on OpenH264, and the factory that prefers the hardware
// encoder and falls back to software.
//
// Thread contract: an Encoder is owned by exactly one holder and used by one
// thread at a time (its pump's encoder thread); it may be moved between
// threads. create() and the probe may run on any thread.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::encoder {

using platform::Frame;

// The H.264 profile negotiated with the viewer.
enum class Profile : uint8_t { ConstrainedBaseline = 0, Main = 1, High = 2 };
std::string_view debug_name(Profile profile);  // "ConstrainedBaseline", "Main", "High"

struct EncoderParams {
  uint64_t width = 0;  // pixels, even: the size of the frames the encoder will get
  uint64_t height = 0;
  uint32_t bitrate = 0;  // bits per second
  uint32_t fps = 0;
  Profile profile = Profile::ConstrainedBaseline;
};

// One encode call's output: zero or more NAL units in Annex-B form, each
// behind its start code; empty when the encoder produced nothing (skipped).
struct EncodedFrame {
  std::vector<uint8_t> data;
  // An IDR picture (software) or sync sample (hardware): a decoder can start
  // here. The bit travels with the unit to the track.
  bool keyframe = false;
};

// The largest picture each encoder takes, landscape (the upright turn of it
// too); the session's quality controller holds its plans within them.
struct Bounds {
  uint32_t width = 0, height = 0;
};
inline constexpr Bounds kSoftwareBounds{3840, 2160};
inline constexpr Bounds kHardwareBounds{4096, 2304};

inline constexpr std::string_view kSoftwareName = "openh264";
inline constexpr std::string_view kHardwareName = "videotoolbox";

class Encoder {
 public:
  virtual ~Encoder() = default;
  // A static text: "openh264" or "videotoolbox".
  virtual std::string_view name() const = 0;
  // Encodes one picture; with force_keyframe it becomes a key frame. A failure
  // is the encoder's own text; the encoder stays usable.
  virtual std::expected<EncodedFrame, std::string> encode(const Frame& frame, bool force_keyframe) = 0;
  // New rate targets; refusals are swallowed.
  virtual void set_rate(uint32_t bitrate, uint32_t fps) = 0;
  // Caps the frame QP (none lifts the cap); the software encoder ignores it.
  virtual void set_max_qp(std::optional<uint32_t>) {}
};
using EncoderPtr = std::unique_ptr<Encoder>;
using EncoderResult = std::expected<EncoderPtr, std::string>;

// The software encoder: screen-content tuning, Baseline, one slice per
// picture, QP range 10 … qp_bound limited to 12 … 51. The OpenH264 instance is
// made and initialised here for `params`' picture size, so the first encode
// does not pay for it (a size of 0 or beyond the bounds is left to the first
// encode); it is re-initialised, with an intra picture, whenever the frame
// size changes. Pictures beyond kSoftwareBounds (or their upright turn) are
// refused. Fails with OpenH264's text when the instance cannot be made or
// initialised.
EncoderResult create_openh264(const EncoderParams& params, uint8_t qp_bound);

// Where the factory takes its encoders from; tests substitute fakes.
struct Backends {
  std::function<EncoderResult(const EncoderParams&, bool low_latency)> hardware;
  std::function<EncoderResult(const EncoderParams&, uint8_t qp_bound)> software;
};
// The real ones: the hardware encoder of this platform and OpenH264.
Backends system_backends();

// With hardware: the hardware encoder, first with low-latency rate control
// unless the profile is Main, then without; when both fail, a warning and
// the software encoder. Without hardware: the software encoder. Fails only
// when the software encoder cannot be made.
EncoderResult create(const EncoderParams& params, bool hardware, const Backends& backends);
EncoderResult create(const EncoderParams& params, bool hardware);

// Whether hardware encoding is forbidden: VXR_NO_HW is exactly "1".
bool hardware_forbidden();

// A once-only probe: a 640×480 High-profile encoder asked for with hardware;
// usable when what comes back is not the software encoder. Concurrent first
// callers wait for the one computation.
class HardwareProbe {
 public:
  explicit HardwareProbe(Backends backends) : backends_(std::move(backends)) {}
  bool usable();

 private:
  Backends backends_;
  std::once_flag once_;
  bool usable_ = false;
};

// The session's question, blocking (run it on the pool for blocking work):
// false when VXR_NO_HW is "1", else the process-wide cached probe.
bool hardware_available();
bool probe_hardware();  // the same answer as hardware_available()

}  // namespace vxr::core::encoder
