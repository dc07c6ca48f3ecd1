#include "webrtc/impl/video_chain.h"

#include <gst/video/video.h>

namespace vxr::core::webrtc::impl {
namespace {

// The stack asks for a keyframe "with all headers" on a full intra request;
// the payloader and the parser would each put SPS and PPS in front of the
// IDR that answers it, and the parser does so for every IDR already. The
// request goes on without that wish.
GstPadProbeReturn without_all_headers(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  gboolean all_headers = FALSE;
  GstClockTime running_time = GST_CLOCK_TIME_NONE;
  guint count = 0;
  if (!event || !gst_video_event_is_force_key_unit(event) ||
      !gst_video_event_parse_upstream_force_key_unit(event, &running_time, &all_headers, &count) ||
      !all_headers) {
    return GST_PAD_PROBE_OK;
  }
  GST_PAD_PROBE_INFO_DATA(info) = gst_video_event_new_upstream_force_key_unit(running_time, FALSE, count);
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

}  // namespace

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
  auto pay_src = GRef<GstPad>::adopt(gst_element_get_static_pad(c.pay.get(), "src"));
  gst_pad_add_probe(pay_src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, without_all_headers, nullptr, nullptr);
  return {};
}

}  // namespace vxr::core::webrtc::impl
