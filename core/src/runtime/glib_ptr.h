// Owners for GLib handles, for every folder that talks to a GLib library
// (GIO for the desktop settings and the system bus, GStreamer beneath the
// WebRTC adapter). Header only: include it only from a target that links
// GLib (through GIO or GStreamer).
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace vxr::core::runtime {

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
  // Hands the reference over to the caller.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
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
struct GVariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GMainContextDeleter {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct GMainLoopDeleter {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

using GText = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopDeleter>;

inline std::string to_string(const GText& t) { return t ? std::string(t.get()) : std::string(); }

}  // namespace vxr::core::runtime
