// PeerTransport on GStreamer 1.22 webrtcbin: the pipeline of one peer, the
// access units fed into it, and its close.
//   appsrc (H.264 access units) ! h264parse ! rtph264pay ! webrtcbin (sendonly transceiver)
// Quirks of this stack handled here: the SSRC is ours and set on the payloader
// and in the codec preferences (otherwise the answer may announce an SSRC that
// the payloader never uses and Chromium decodes but never shows the video);
// profile-level-id stays out of the codec preferences (it fails caps
// negotiation against the SPS-derived value); picture-loss and full-intra
// requests arrive as upstream force-key-unit events on the appsrc pad.
// GStreamer has no element for the playout-delay header extension, so the
// payloader's packets get it in a pad probe once the offer named its ID.
#include "webrtc/impl/gst_peer.h"
#include "webrtc/impl/video_chain.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

namespace vxr::core::webrtc::impl {
namespace {

// Marks each packet with a playout delay of 0..0 (the extension's 12-bit
// minimum and maximum, both zero). The viewer then hands each frame to the
// screen as soon as it is decoded, instead of holding it to a render time
// of its own estimate (the application's web engine held frames tens of
// milliseconds there, much more with a busy machine); a remote screen is
// worth more on time than evenly paced. Runs on the payloader's streaming
// thread.
GstPadProbeReturn mark_playout_delay(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const uint8_t id = (*static_cast<PlayoutDelayId*>(data))->load();
  if (id == 0) return GST_PAD_PROBE_OK;
  auto mark = [id](GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return;
    static constexpr guint8 kZero[3] = {0, 0, 0};
    if (id <= 14) gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, kZero, sizeof kZero);
    else gst_rtp_buffer_add_extension_twobytes_header(&rtp, 0, id, kZero, sizeof kZero);
    gst_rtp_buffer_unmap(&rtp);
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    mark(buffer);
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) mark(gst_buffer_list_get_writable(list, i));
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  guarded("force-key-unit", [&] {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (ev && gst_video_event_is_force_key_unit(ev))
      if (auto core = lock_core(data)) core->deliver([](PeerObserver& o) { o.on_keyframe_request(); });
  });
  return GST_PAD_PROBE_OK;
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer) {
  GstMessageType type = GST_MESSAGE_TYPE(msg);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) guarded("bus", [&] {
    GError* raw = nullptr;
    gchar* raw_debug = nullptr;
    if (type == GST_MESSAGE_ERROR) gst_message_parse_error(msg, &raw, &raw_debug);
    else gst_message_parse_warning(msg, &raw, &raw_debug);
    GErrorPtr err(raw);
    GText debug(raw_debug);
    log::emit(type == GST_MESSAGE_ERROR ? log::Level::Error : log::Level::Warn, kTarget, "webrtc: {} z {}: {} ({})",
              type == GST_MESSAGE_ERROR ? "blad" : "ostrzezenie", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)),
              err ? err->message : "?", to_string(debug));
  });
  // Nobody reads this bus: dropping keeps messages from piling up. A sync
  // handler that drops a message owns it: each message holds its source, so
  // one left unreffed kept webrtcbin (and the pipeline with every element in
  // it) alive for good.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// webrtcbin puts a clock-synchronised element in front of its RTP sender;
// our timestamps follow capture time from an offset taken at the first frame,
// whose encode is the slowest, so every later frame would wait there for as
// long as that first frame was late. Frames go out as soon as they are made.
void unsync_clocksync(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "clocksync") {
    g_object_set(element, "sync", FALSE, nullptr);
  }
}

// What the retransmitter's output probe needs: the budget and the video's
// own payload type (everything else it sends is a retransmission).
struct RtxGate {
  std::shared_ptr<RetransmitBudget> budget;
  uint8_t media_pt = 0;
};

// Drops the retransmissions the budget has no room for; runs on the
// retransmitter's streaming threads.
GstPadProbeReturn gate_retransmission(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& gate = *static_cast<RtxGate*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  const bool retransmission = gst_rtp_buffer_get_payload_type(&rtp) != gate.media_pt;
  gst_rtp_buffer_unmap(&rtp);
  if (!retransmission) return GST_PAD_PROBE_OK;
  return gate.budget->take(std::chrono::steady_clock::now(), gst_buffer_get_size(buffer)) ? GST_PAD_PROBE_OK
                                                                                           : GST_PAD_PROBE_DROP;
}

// webrtcbin makes its retransmitter (rtprtxsend) once the viewer asked for
// retransmissions; its output then passes the budget.
void gate_rtxsend(GstBin*, GstBin*, GstElement* element, gpointer data) {
  guarded("rtprtxsend", [&] {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "rtprtxsend") return;
    auto src = GRef<GstPad>::adopt(gst_element_get_static_pad(element, "src"));
    if (!src) return;
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, gate_retransmission, new RtxGate(*static_cast<RtxGate*>(data)),
                      [](gpointer d) { delete static_cast<RtxGate*>(d); });
  });
}

}  // namespace

std::expected<void, Error> GstPeer::build() {
  pipeline_ = GRef<GstElement>::adopt(gst_pipeline_new(nullptr));
  webrtc_ = make_element("webrtcbin");
  if (!pipeline_ || !webrtc_)
    return std::unexpected(Error{Error::Kind::Unavailable, "brak elementow GStreamera (webrtcbin)"});
  auto chain = make_video_chain(config_.video);
  if (!chain) return std::unexpected(chain.error());
  appsrc_ = chain->src;
  auto pay = chain->pay;
  g_object_set(webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", guint(0), nullptr);
  if (auto ice = configure_ice(); !ice) return ice;
  g_signal_connect(pipeline_.get(), "deep-element-added", G_CALLBACK(unsync_clocksync), nullptr);
  g_signal_connect_data(pipeline_.get(), "deep-element-added", G_CALLBACK(gate_rtxsend),
                        new RtxGate{rtx_budget_, config_.video.payload_type},
                        [](gpointer d, GClosure*) { delete static_cast<RtxGate*>(d); }, GConnectFlags(0));

  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_.get());
  if (auto added = add_video_chain(GST_BIN(pipeline_.get()), *chain); !added) return added;
  GstPad* sink_raw = gst_element_request_pad_simple(webrtc_.get(), "sink_%u");
  auto sink = GRef<GstPad>::adopt(sink_raw);
  auto src = GRef<GstPad>::adopt(gst_element_get_static_pad(pay.get(), "src"));
  if (!sink || !src || gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK)
    return std::unexpected(Error{Error::Kind::Negotiation, "nie mozna polaczyc rtph264pay z webrtcbin"});
  gst_pad_add_probe(src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    mark_playout_delay, new PlayoutDelayId(playout_delay_id_),
                    [](gpointer d) { delete static_cast<PlayoutDelayId*>(d); });
  if (auto t = configure_transceiver(sink.get()); !t) return t;

  connect_core(webrtc_.get(), "on-ice-candidate", &on_ice_candidate, core_);
  connect_core(webrtc_.get(), "on-data-channel", &on_data_channel, core_);
  connect_core(webrtc_.get(), "notify::connection-state", &on_connection_state, core_);
  auto app_pad = GRef<GstPad>::adopt(gst_element_get_static_pad(appsrc_.get(), "src"));
  gst_pad_add_probe(app_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, new CoreRef(core_),
                    [](gpointer d) { delete static_cast<CoreRef*>(d); });
  auto bus = GRef<GstBus>::adopt(gst_element_get_bus(pipeline_.get()));
  gst_bus_set_sync_handler(bus.get(), on_bus_message, nullptr, nullptr);

  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return std::unexpected(Error{Error::Kind::Negotiation, "potok WebRTC nie startuje"});
  runtime::spawn(core_->strand, watch_silence(core_, config_.silence_limit), "webrtc-cisza");
  return {};
}

std::expected<void, Error> GstPeer::configure_transceiver(GstPad* sink) {
  GstWebRTCRTPTransceiver* raw = nullptr;
  g_object_get(sink, "transceiver", &raw, nullptr);
  auto transceiver = GRef<GstWebRTCRTPTransceiver>::adopt(raw);
  if (!transceiver) return std::unexpected(Error{Error::Kind::Negotiation, "brak transceivera wideo"});
  const VideoSetup& v = config_.video;
  std::string prefs = "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
                      std::to_string(v.payload_type) + ",packetization-mode=(string)1,ssrc=(uint)" +
                      std::to_string(v.ssrc);
  CapsPtr caps(gst_caps_from_string(prefs.c_str()));
  if (!caps) return std::unexpected(Error{Error::Kind::Negotiation, "zle preferencje kodeka"});
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               caps.get(), nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver.get()), "do-nack"))
    g_object_set(transceiver.get(), "do-nack", TRUE, nullptr);
  return {};
}

bool GstPeer::push(const AccessUnit& unit) {
  std::lock_guard lock(push_mutex_);
  if (closed_) return false;
  GstElement* src = appsrc_.get();
  if (!pts_offset_) {
    GstClock* clock = gst_element_get_clock(src);
    if (!clock) return false;  // not playing yet
    const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(src);
    gst_object_unref(clock);
    // The units' timestamps keep their spacing (the pump made them strictly
    // increasing); the first one is placed at the pipeline's running time.
    pts_offset_ = std::chrono::nanoseconds(running) - unit.pts;
  }
  const auto pts = unit.pts + *pts_offset_;
  GstBuffer* buffer = gst_buffer_new_memdup(unit.bytes.data(), unit.bytes.size());
  GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GstClockTime(pts.count());
  if (unit.duration.count() > 0) GST_BUFFER_DURATION(buffer) = GstClockTime(unit.duration.count());
  if (!unit.keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return gst_app_src_push_buffer(GST_APP_SRC(src), buffer) == GST_FLOW_OK;
}

// Every other use of the elements checks closed_ first on the same strand
// (push under push_mutex_), so they can go here.
void GstPeer::close() {
  if (closed_.exchange(true)) return;
  core_->closed = true;
  core_->finish_channels();
  GRef<GstElement> pipeline;
  {
    std::lock_guard lock(push_mutex_);
    appsrc_.reset();
    pipeline = std::move(pipeline_);
  }
  GRef<GstElement> webrtc = std::move(webrtc_);
  if (pipeline) teardowns_->release(std::move(pipeline), webrtc.get());
}

}  // namespace vxr::core::webrtc::impl
