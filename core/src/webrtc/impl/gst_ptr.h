// Owners for the GLib/GStreamer handles of the adapter. Private to
// core/src/webrtc: nothing outside it includes GStreamer.
#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <utility>

namespace vxr::core::webrtc::impl {

// A strong reference to a GObject (GstObject or plain GObject alike).
// adopt() takes over a reference the caller owns (sinking a floating one);
// retain() adds a reference of its own.
template <class T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* p) {
    if (p && g_object_is_floating(p)) g_object_ref_sink(p);
    return GRef(p);
  }
  static GRef retain(T* p) {
    if (p) g_object_ref(p);
    return GRef(p);
  }
  GRef(const GRef& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() { reset(); }

  void reset() {
    if (auto* p = std::exchange(p_, nullptr)) g_object_unref(p);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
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

using GText = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using CapsPtr = std::unique_ptr<GstCaps, CapsDeleter>;
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpDeleter>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionDeleter>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseDeleter>;

inline std::string to_string(const GText& t) { return t ? std::string(t.get()) : std::string(); }

}  // namespace vxr::core::webrtc::impl
