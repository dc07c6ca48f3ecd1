// The peer's ICE: the configured STUN and TURN servers, the local addresses
// it may gather on, and the candidates of both sides (the viewer's wait
// until its offer is set).
#include "webrtc/ice_servers.h"
#include "webrtc/impl/gst_peer.h"

#include <nice/agent.h>

namespace vxr::core::webrtc::impl {

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  guarded("on-ice-candidate", [&] {
    auto core = lock_core(data);
    // A null or empty candidate is not passed on, nor is one that comes after the core is gone.
    if (!core || !candidate || !*candidate) return;
    IceCandidate c{candidate, std::nullopt, static_cast<uint16_t>(mline), std::nullopt};
    core->deliver([c = std::move(c)](PeerObserver& o) mutable { o.on_ice_candidate(std::move(c)); });
  });
}

// Needs webrtc_ to exist; build() calls it before the pipeline starts. A skipped or refused server
// is only logged, so the peer goes on with the rest.
std::expected<void, Error> GstPeer::configure_ice() {
  if (config_.relay_only)
    g_object_set(webrtc_.get(), "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  auto servers = gst_ice_servers(config_.ice_servers);
  for (const auto& url : servers.skipped) log::warn(kTarget, "webrtc: pomijam serwer ICE {}", url);
  if (servers.stun) g_object_set(webrtc_.get(), "stun-server", servers.stun->c_str(), nullptr);
  for (const auto& turn : servers.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc_.get(), "add-turn-server", turn.c_str(), &ok);
    // The URL stays out of this message because webrtcbin's TURN URLs carry the user name and
    // password.
    if (!ok) log::warn(kTarget, "webrtc: serwer TURN odrzucony");
  }
  restrict_local_addresses();
  return {};
}

// Reaches through webrtcbin's ICE object to the libnice agent. Where either is not exposed it
// returns quietly, and libnice chooses the addresses itself.
void GstPeer::restrict_local_addresses() {
  GObject* raw_ice = nullptr;
  g_object_get(webrtc_.get(), "ice-agent", &raw_ice, nullptr);
  // g_object_get hands over a new reference, so it is adopted, not retained.
  auto ice = GRef<GObject>::adopt(raw_ice);
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) return;
  GObject* raw_agent = nullptr;
  g_object_get(ice.get(), "agent", &raw_agent, nullptr);
  auto agent = GRef<GObject>::adopt(raw_agent);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "consent-freshness")) {
    gboolean consent = FALSE;
    g_object_get(agent.get(), "consent-freshness", &consent, nullptr);
    log::debug(kTarget, "webrtc: ICE consent freshness {}", consent ? "wlaczone" : "wylaczone");
  }
  // libnice gathers on the addresses added here instead of detecting them; an empty list leaves
  // detection on.
  for (const auto& a : config_.local_addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str()) ||
        !nice_agent_add_local_address(NICE_AGENT(agent.get()), &addr))
      log::warn(kTarget, "webrtc: adres lokalny {} odrzucony", a);
  }
}

void GstPeer::apply(const IceCandidate& c) {
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", guint(c.sdp_mline_index.value_or(0)), c.candidate.c_str());
}

// Success means queued or handed to webrtcbin, not that the candidate is usable.
std::expected<void, Error> GstPeer::add_remote_candidate(const IceCandidate& candidate) {
  if (closed_) return std::unexpected(Error{Error::Kind::Closed, "polaczenie zamkniete"});
  if (candidate.candidate.empty()) return std::unexpected(Error{Error::Kind::BadInput, "pusty kandydat ICE"});
  // webrtcbin needs the remote description first. answer() sets remote_set_ once the offer is in
  // place, then applies the queue in order of arrival.
  if (!remote_set_) pending_.push_back(candidate);
  else apply(candidate);
  return {};
}

}  // namespace vxr::core::webrtc::impl
