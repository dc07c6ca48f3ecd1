#include "webrtc/impl/video_chain.h"

namespace vxr::core::webrtc::impl {

std::expected<VideoChain, Error> make_video_chain(const VideoSetup& v) {
  VideoChain c;
  c.src = GRef<GstElement>::adopt(gst_element_factory_make("appsrc", nullptr));
  c.parse = GRef<GstElement>::adopt(gst_element_factory_make("h264parse", nullptr));
  c.pay = GRef<GstElement>::adopt(gst_element_factory_make("rtph264pay", nullptr));
  if (!c.src || !c.parse || !c.pay)
    return std::unexpected(Error{Error::Kind::Unavailable, "brak elementow GStreamera (appsrc, h264parse, rtph264pay)"});
  CapsPtr caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  g_object_set(c.src.get(), "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "min-latency", gint64(0), nullptr);
  // The parser puts SPS and PPS before an IDR that comes without them and
  // leaves those that have them alone; the payloader would add its own copy
  // to every IDR on top, so it is not asked to.
  g_object_set(c.parse.get(), "config-interval", -1, nullptr);
  g_object_set(c.pay.get(), "pt", guint(v.payload_type), "ssrc", guint(v.ssrc), "mtu", guint(1200), nullptr);
  gst_util_set_object_arg(G_OBJECT(c.pay.get()), "aggregate-mode", "zero-latency");
  return c;
}

std::expected<void, Error> add_video_chain(GstBin* bin, const VideoChain& c) {
  // The bin takes a reference of its own; the chain keeps its own.
  gst_bin_add_many(bin, c.src.get(), c.parse.get(), c.pay.get(), nullptr);
  if (!gst_element_link_many(c.src.get(), c.parse.get(), c.pay.get(), nullptr))
    return std::unexpected(Error{Error::Kind::Negotiation, "nie mozna polaczyc appsrc ! h264parse ! rtph264pay"});
  return {};
}

}  // namespace vxr::core::webrtc::impl
