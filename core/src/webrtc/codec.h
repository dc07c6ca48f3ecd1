// H.264 negotiation: which of the viewer's offered H.264 entries the host
// answers with, and the small SDP readers the session needs. Pure functions,
// no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::webrtc {

enum class Profile { ConstrainedBaseline, Main, High };

// "H264 Constrained Baseline", "H264 Main", "H264 High".
std::string_view profile_name(Profile profile);

struct H264Choice {
  std::string fmtp;  // the viewer's parameter text for the payload type, verbatim
  uint8_t payload_type = 0;
  Profile profile = Profile::ConstrainedBaseline;

  bool operator==(const H264Choice&) const = default;
};

// What the session uses when the offer has no acceptable entry.
H264Choice default_h264();

// The offer's best H.264 entry with packetization mode 1: High with the
// constraint bits 0x0C over High, over Main, over Constrained Baseline, over
// Baseline; among equals the later rtpmap line. Absent when none qualifies.
std::optional<H264Choice> choose_h264(std::string_view offer_sdp);

struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

// The codec record registered for the video track.
struct CodecCapability {
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
};

// video/H264 at 90 kHz with the given fmtp and nack, nack pli, ccm fir, goog-remb.
CodecCapability h264_codec(std::string fmtp);

// A fresh value per call and per process run (not for secrets).
uint32_t random_u32();

// The first "a=mid:" value of the SDP, trimmed; absent when there is none.
std::optional<std::string> first_mid(std::string_view sdp);

}  // namespace vxr::core::webrtc
