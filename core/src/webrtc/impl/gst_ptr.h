// Owners for the GStreamer handles of the adapter, beside the GLib ones it
// shares with the rest of the core. Private to core/src/webrtc: nothing
// outside it includes GStreamer.
#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "runtime/glib_ptr.h"

#include <memory>

namespace vxr::core::webrtc::impl {

using runtime::GErrorPtr;
using runtime::GRef;
using runtime::GText;
using runtime::to_string;

struct CapsDeleter {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct StructureDeleter {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
struct SdpDeleter {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
struct DescriptionDeleter {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
struct PromiseDeleter {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};

using CapsPtr = std::unique_ptr<GstCaps, CapsDeleter>;
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpDeleter>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionDeleter>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseDeleter>;

}  // namespace vxr::core::webrtc::impl
