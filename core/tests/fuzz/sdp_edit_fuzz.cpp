// The SDP edits of the answer, on any text: the first byte is the payload
// type, the rest the SDP. Each edit applied to its own result changes
// nothing, the whole chain the adapter runs likewise, and the feedback read
// back is what was there plus what was written.
#include "fuzz.h"

#include "webrtc/codec.h"
#include "webrtc/sdp_edit.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace wr = vxr::core::webrtc;

constexpr std::string_view kUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

void check(bool ok) {
  if (!ok) std::abort();
}

bool contains(const std::vector<wr::RtcpFeedback>& all, const wr::RtcpFeedback& f) {
  return std::find(all.begin(), all.end(), f) != all.end();
}

std::string answer(std::string_view sdp, uint8_t pt, const std::vector<wr::RtcpFeedback>& feedback) {
  std::string text = wr::with_fmtp(sdp, pt, wr::default_h264().fmtp);
  text = wr::with_rtcp_feedback(text, pt, feedback);
  text = wr::with_max_message_size(text, 65536);
  return wr::with_video_extmap(text, 9, kUri);
}

void feedback_round_trip(std::string_view sdp, uint8_t pt) {
  const std::vector<wr::RtcpFeedback> before = wr::rtcp_feedback(sdp, pt);
  std::vector<wr::RtcpFeedback> written = wr::h264_codec("").rtcp_feedback;
  written.insert(written.end(), before.begin(), before.end());
  const std::string once = wr::with_rtcp_feedback(sdp, pt, written);
  check(wr::with_rtcp_feedback(once, pt, written) == once);
  check(wr::with_rtcp_feedback(sdp, pt, before) == sdp);
  const std::vector<wr::RtcpFeedback> after = wr::rtcp_feedback(once, pt);
  // Without a section for the payload type nothing is written or read.
  if (after.empty()) return check(once == sdp);
  for (const auto& f : written) check(contains(after, f));
  for (const auto& f : after) check(contains(written, f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t pt = data[0];
  const std::string_view sdp = vxr::fuzz::text(data + 1, size - 1);

  const std::string bundled = wr::with_bundle_ice_credentials(sdp);
  check(wr::with_bundle_ice_credentials(bundled) == bundled);

  const std::string fmtp = wr::with_fmtp(sdp, pt, "a=1;b=2");
  check(wr::with_fmtp(fmtp, pt, "a=1;b=2") == fmtp);

  const std::string sized = wr::with_max_message_size(sdp, 65536);
  check(wr::with_max_message_size(sized, 65536) == sized);

  const std::string extmap = wr::with_video_extmap(sdp, 9, kUri);
  check(wr::with_video_extmap(extmap, 9, kUri) == extmap);
  if (extmap != sdp) check(wr::video_extmap_id(extmap, kUri) == 9);

  feedback_round_trip(sdp, pt);

  const auto offered = wr::rtcp_feedback(sdp, pt);
  const std::string once = answer(sdp, pt, offered);
  check(answer(once, pt, offered) == once);
  (void)wr::announces_ssrc(sdp, 1);
  return 0;
}
