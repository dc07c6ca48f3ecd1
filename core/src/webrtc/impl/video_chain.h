// The sending half of the video track, before webrtcbin:
//   appsrc (H.264 access units, Annex B) ! h264parse ! rtph264pay
// Made apart from the peer so that what the payloader emits can be looked
// at without a connection.
#pragma once

#include "webrtc/impl/gst_ptr.h"
#include "webrtc/webrtc.h"

#include <expected>

namespace vxr::core::webrtc::impl {

struct VideoChain {
  GRef<GstElement> src, parse, pay;  // linked, in no bin yet
};

// The elements configured for `video`. The encoders put SPS and PPS in front
// of every IDR picture themselves; the parser is asked to do so only for a
// stream that lacks them, and the payloader not at all, so each IDR carries
// them once.
std::expected<VideoChain, Error> make_video_chain(const VideoSetup& video);

// Adds the chain to `bin` and links it (GStreamer links only elements of one
// bin).
std::expected<void, Error> add_video_chain(GstBin* bin, const VideoChain& chain);

}  // namespace vxr::core::webrtc::impl
