// Edits of the SDP texts webrtcbin is given and generates: the offer before
// webrtcbin reads it, the answer it makes. Pure functions on SDP text with
// CRLF line ends (LF alone is accepted too).
#pragma once

#include "webrtc/codec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::webrtc {

// The offer with every section of each BUNDLE group carrying the ICE
// credentials ("a=ice-ufrag:", "a=ice-pwd:") of the group's first section
// (its own, else the session's). Some stacks (aiortc) give each section
// credentials of its own, which is valid: a bundle uses only the first
// section's transport. webrtcbin refuses such an offer ("media 1 has different
// ice-ufrag values in bundle"). Unchanged where the sections of a group agree.
std::string with_bundle_ice_credentials(std::string_view sdp);

// The feedback the section holding the payload type's rtpmap line names for
// it ("a=rtcp-fb:<pt> " and "a=rtcp-fb:* " lines), in order: the type is the
// line's first word, the parameter all the words after it, one space apart.
std::vector<RtcpFeedback> rtcp_feedback(std::string_view sdp, uint8_t payload_type);

// The answer with "a=rtcp-fb:<pt> <type>[ <parameter>]" for each entry of
// `feedback` that the payload type's section does not carry yet (nor as
// "a=rtcp-fb:*", compared word by word), each once, after the last of the
// payload type's rtpmap, fmtp and rtcp-fb lines.
// webrtcbin answers only the feedback it acts on itself. Unchanged when the
// payload type has no rtpmap line.
std::string with_rtcp_feedback(std::string_view sdp, uint8_t payload_type,
                               const std::vector<RtcpFeedback>& feedback);

// The answer with "a=fmtp:<pt> <fmtp>" as the payload type's only fmtp line:
// an existing line is replaced, otherwise one is inserted after its
// "a=rtpmap:<pt> " line. Unchanged when the payload type has no rtpmap line.
std::string with_fmtp(std::string_view sdp, uint8_t payload_type, std::string_view fmtp);

// The answer with "a=max-message-size:<bytes>" as the only such line of each
// data-channel ("m=application") section: an existing line is replaced,
// otherwise one is added at the end of the section. Peers then know the
// largest message this side accepts.
std::string with_max_message_size(std::string_view sdp, size_t bytes);

// The ID the first video section gives the RTP header extension `uri`
// ("a=extmap:<id>[/<direction>] <uri>[ <attributes>]"); none when that section
// does not name it or the ID is outside 1..255.
std::optional<uint8_t> video_extmap_id(std::string_view sdp, std::string_view uri);

// The answer with "a=extmap:<id> <uri>" at the end of its first video
// section, unless that section names the URI already. Unchanged without a
// video section.
std::string with_video_extmap(std::string_view sdp, uint8_t id, std::string_view uri);

// Whether some "a=ssrc:<ssrc> " line announces this SSRC.
bool announces_ssrc(std::string_view sdp, uint32_t ssrc);

}  // namespace vxr::core::webrtc
