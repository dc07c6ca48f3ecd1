// What webrtcbin reports about the connection once it runs: its state, the
// data channels the viewer opens, and inbound RTCP, which with channel data
// keeps the silence watch from calling the connection lost.
#include "webrtc/impl/gst_peer.h"

namespace vxr::core::webrtc::impl {
namespace {

using namespace std::chrono_literals;

ConnectionState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::Closed;
  }
  return ConnectionState::New;
}

void on_receiving_rtcp(GObject*, GstBuffer*, gpointer data) {
  if (auto core = lock_core(data)) core->touch();
}

// The viewer's receiver reports time their round trip from this end's last
// sender report, so the outward half of it is as old as that report: at the
// session's default of 5 s between reports, a queue toward the viewer (a
// file sent there) shows seconds late and the file sender cuts late. A
// report a few times a second costs a few hundred bytes a second.
constexpr guint64 kRtcpMinIntervalNs = 250'000'000;

}  // namespace

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  guarded("connection-state", [&] {
    auto core = lock_core(data);
    if (!core) return;
    GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &raw, nullptr);
    ConnectionState state = map_state(raw);
    if (state == ConnectionState::Connected) {
      core->touch();
      core->connected = true;
    }
    core->deliver([state](PeerObserver& o) { o.on_connection_state(state); });
  });
}

// Runs before webrtcbin lets the channel's first message through, so the
// handlers connected in wrap_channel see every message.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  guarded("on-data-channel", [&] {
    auto core = lock_core(data);
    if (!core || !channel) return;
    auto wrapped = wrap_channel(channel, core);
    core->deliver([wrapped](PeerObserver& o) { o.on_data_channel(wrapped); });
  });
}

runtime::Task<void> watch_silence(std::weak_ptr<PeerCore> weak, std::chrono::nanoseconds limit) {
  for (;;) {
    std::shared_ptr<const runtime::Clock> clock;
    {
      auto core = weak.lock();
      if (!core || core->closed) co_return;
      clock = core->clock;
    }
    co_await runtime::sleep_for(*clock, 1s);
    auto core = weak.lock();
    if (!core || core->closed) co_return;
    if (core->connected && clock->now() - core->last_inbound() >= limit &&
        !core->silence_reported.exchange(true)) {
      log::warn(kTarget, "webrtc: brak RTCP i danych od {} s - polaczenie uznane za zerwane",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      core->deliver([](PeerObserver& o) { o.on_connection_state(ConnectionState::Failed); });
    }
  }
}

void GstPeer::hook_rtcp() {
  auto rtpbin = GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(webrtc_.get()), "rtpbin"));
  if (!rtpbin) return;
  GObject* raw_session = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &raw_session);
  auto session = GRef<GObject>::adopt(raw_session);
  if (!session) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(session.get()), "rtcp-min-interval"))
    g_object_set(session.get(), "rtcp-min-interval", kRtcpMinIntervalNs, nullptr);
  const char* signal = g_signal_lookup("on-receiving-rtcp", G_OBJECT_TYPE(session.get())) ? "on-receiving-rtcp" : nullptr;
  if (signal) connect_core(session.get(), signal, &on_receiving_rtcp, core_);
  else log::warn(kTarget, "webrtc: brak sygnalu on-receiving-rtcp; cisza mierzona tylko po kanalach danych");
}

}  // namespace vxr::core::webrtc::impl
