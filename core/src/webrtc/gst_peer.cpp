// PeerTransport on GStreamer 1.22 webrtcbin:
//   appsrc (H.264 access units) ! h264parse ! rtph264pay ! webrtcbin (sendonly transceiver)
// Quirks of this stack handled here: the SSRC is ours and set on the payloader
// and in the codec preferences (otherwise the answer may announce an SSRC that
// the payloader never uses and Chromium decodes but never shows the video);
// profile-level-id stays out of the codec preferences (it fails caps
// negotiation against the SPS-derived value) and the answer's fmtp line is
// replaced by the viewer's own text instead; picture-loss and full-intra
// requests arrive as upstream force-key-unit events on the appsrc pad.
// GStreamer has no element for the playout-delay header extension, so the
// payloader's packets get it in a pad probe once the offer named its ID, and
// the answer gets its extmap line. webrtcbin refuses a bundle whose sections
// carry different ICE credentials (valid, and what aiortc sends): the offer is
// given the first bundled section's before webrtcbin reads it. Its answer
// names only the feedback it acts on itself; the codec's list (as far as the
// offer names it) is added.
#include "webrtc/codec.h"
#include "webrtc/ice_servers.h"
#include "webrtc/impl/peer_core.h"
#include "webrtc/impl/video_chain.h"
#include "webrtc/sdp_edit.h"

#include "runtime/oneshot.h"
#include "runtime/task.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <pthread.h>
#include <gst/video/video.h>
#include <nice/agent.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vxr::core::webrtc::impl {
namespace {

using namespace std::chrono_literals;

// ---- playout delay -------------------------------------------------------------

constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The extension's ID in this session; 0 until the offer named one.
using PlayoutDelayId = std::shared_ptr<std::atomic<uint8_t>>;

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

// ---- the answer ---------------------------------------------------------------

// The codec's feedback that the offer names for the chosen payload type: the
// answer may keep or drop what was offered, but adds nothing.
std::vector<RtcpFeedback> answered_feedback(std::string_view offer, const VideoSetup& video) {
  const std::vector<RtcpFeedback> offered = rtcp_feedback(offer, video.payload_type);
  std::vector<RtcpFeedback> out;
  for (auto& f : h264_codec(video.fmtp).rtcp_feedback)
    if (std::find(offered.begin(), offered.end(), f) != offered.end()) out.push_back(std::move(f));
  return out;
}

// ---- promises -----------------------------------------------------------------

struct PromiseReply {
  bool replied = false;
  StructurePtr reply;
};
using PromiseBox = runtime::Reply<PromiseReply>;

// Runs on webrtcbin's thread: copies the reply and hands it to the awaiting
// coroutine. The promise is no longer pending here, so gst_promise_wait only
// reads its result and never blocks.
void on_promise_changed(GstPromise* promise, gpointer data) {
  guarded("promise", [&] {
    PromiseReply out;
    out.replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    if (out.replied)
      if (const GstStructure* s = gst_promise_get_reply(promise)) out.reply.reset(gst_structure_copy(s));
    static_cast<PromiseBox*>(data)->send(std::move(out));
  });
}

std::pair<PromisePtr, runtime::ReplyWait<PromiseReply>> make_promise() {
  auto [reply, wait] = runtime::make_reply<PromiseReply>();
  auto* box = new PromiseBox(std::move(reply));
  PromisePtr promise(gst_promise_new_with_change_func(
      on_promise_changed, box, [](gpointer d) { delete static_cast<PromiseBox*>(d); }));
  return {std::move(promise), std::move(wait)};
}

// The failure text of a promise outcome, or none.
std::optional<std::string> promise_failure(const std::optional<PromiseReply>& r) {
  if (!r || !r->replied) return "przerwane";
  if (r->reply && gst_structure_has_field(r->reply.get(), "error")) {
    GError* raw = nullptr;
    gst_structure_get(r->reply.get(), "error", G_TYPE_ERROR, &raw, nullptr);
    GErrorPtr err(raw);
    return err ? std::string(err->message) : std::string("blad");
  }
  return std::nullopt;
}

// ---- callbacks (GStreamer threads: copy, stamp, post; never block) -----------

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  guarded("on-ice-candidate", [&] {
    auto core = lock_core(data);
    if (!core || !candidate || !*candidate) return;
    IceCandidate c{candidate, std::nullopt, static_cast<uint16_t>(mline), std::nullopt};
    core->deliver([c = std::move(c)](PeerObserver& o) mutable { o.on_ice_candidate(std::move(c)); });
  });
}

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

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  guarded("force-key-unit", [&] {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (ev && gst_video_event_is_force_key_unit(ev))
      if (auto core = lock_core(data)) core->deliver([](PeerObserver& o) { o.on_keyframe_request(); });
  });
  return GST_PAD_PROBE_OK;
}

void on_receiving_rtcp(GObject*, GstBuffer*, gpointer data) {
  if (auto core = lock_core(data)) core->touch();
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

template <class Fn>
gulong connect_core(gpointer object, const char* signal, Fn* fn, const std::shared_ptr<PeerCore>& core) {
  return g_signal_connect_data(object, signal, G_CALLBACK(fn), new CoreRef(core), free_core_ref, GConnectFlags(0));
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

GRef<GstElement> make_element(const char* factory) {
  return GRef<GstElement>::adopt(gst_element_factory_make(factory, nullptr));
}

// ---- teardown ----------------------------------------------------------------------

// Stops closed peers' pipelines and lets go of them on GStreamer's thread
// pool: setting webrtcbin to NULL and finalizing it wait for its ICE agent
// and its own thread, which the closing session's strand should not. The
// stack waits for those under way when it ends, so none runs on into the
// process's exit (where the libraries beneath DTLS and ICE clean up).
class Teardowns : public std::enable_shared_from_this<Teardowns> {
 public:
  // Takes the peer's last reference to its pipeline. A teardown ends when
  // both the pipeline and its webrtcbin are finalized: webrtcbin can outlive
  // its pipeline (a thread of its own may hold it a moment longer), and its
  // DTLS and ICE state goes only with it.
  void release(GRef<GstElement> pipeline, GstElement* webrtc) {
    GstElement* watched[] = {pipeline.get(), webrtc};
    for (GstElement* e : watched) {
      if (!e) continue;
      {
        std::lock_guard lock(mutex_);
        ++running_;
      }
      // Object data goes last in finalization: the element is gone when it
      // is freed.
      g_object_set_data_full(G_OBJECT(e), "vxr-teardown", new Self(shared_from_this()), &Teardowns::finished);
    }
    GstElement* raw = pipeline.release();
    gst_element_call_async(raw, &Teardowns::stop, raw, &gst_object_unref);
  }

  // Waits for the teardowns under way; `limit` keeps a hung one from
  // holding up the application's end.
  void wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, limit, [this] { return running_ == 0; }))
      log::warn(kTarget, "webrtc: {} zamykane polaczenia nie skonczyly sie w {} s", running_, limit.count());
  }

 private:
  using Self = std::shared_ptr<Teardowns>;

  // On GStreamer's pool; the reference handed over goes after it.
  static void stop(GstElement* pipeline, gpointer) { gst_element_set_state(pipeline, GST_STATE_NULL); }

  static void finished(gpointer data) {
    std::unique_ptr<Self> self(static_cast<Self*>(data));
    std::lock_guard lock((*self)->mutex_);
    --(*self)->running_;
    (*self)->done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
};

// ---- the peer ----------------------------------------------------------------------

class GstPeer final : public PeerTransport, public VideoSink, public std::enable_shared_from_this<GstPeer> {
 public:
  GstPeer(Config config, std::shared_ptr<PeerCore> core, std::shared_ptr<Teardowns> teardowns)
      : config_(std::move(config)), core_(std::move(core)), teardowns_(std::move(teardowns)) {}
  ~GstPeer() override { close(); }

  std::expected<void, Error> build();

  runtime::Task<std::expected<std::string, Error>> answer(std::string offer_sdp) override;
  std::expected<void, Error> add_remote_candidate(const IceCandidate& candidate) override;
  VideoSink& video() override { return *this; }
  runtime::Task<StatsReport> stats() override;
  std::optional<runtime::Clock::time_point> last_inbound() const override { return core_->last_inbound(); }
  void close() override;
  bool push(const AccessUnit& unit) override;

 private:
  std::expected<void, Error> configure_ice();
  std::expected<void, Error> configure_transceiver(GstPad* sink);
  void restrict_local_addresses();
  void hook_rtcp();
  void apply(const IceCandidate& c);
  runtime::Task<std::expected<StructurePtr, Error>> run_promise(const char* what, const char* signal,
                                                                gpointer arg);

  Config config_;
  std::shared_ptr<PeerCore> core_;
  std::shared_ptr<Teardowns> teardowns_;
  // Released by close: whoever still holds the closed peer (the session
  // until it is gone, a statistics request it stopped waiting for) holds no
  // GStreamer element with it.
  GRef<GstElement> pipeline_;
  GRef<GstElement> webrtc_;
  GRef<GstElement> appsrc_;
  std::atomic<bool> closed_{false};
  PlayoutDelayId playout_delay_id_ = std::make_shared<std::atomic<uint8_t>>(0);
  bool remote_set_ = false;
  std::vector<IceCandidate> pending_;

  std::mutex push_mutex_;  // orders pushes against close
  std::optional<std::chrono::nanoseconds> pts_offset_;
};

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

std::expected<void, Error> GstPeer::configure_ice() {
  if (config_.relay_only)
    g_object_set(webrtc_.get(), "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  auto servers = gst_ice_servers(config_.ice_servers);
  for (const auto& url : servers.skipped) log::warn(kTarget, "webrtc: pomijam serwer ICE {}", url);
  if (servers.stun) g_object_set(webrtc_.get(), "stun-server", servers.stun->c_str(), nullptr);
  for (const auto& turn : servers.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc_.get(), "add-turn-server", turn.c_str(), &ok);
    if (!ok) log::warn(kTarget, "webrtc: serwer TURN odrzucony");
  }
  restrict_local_addresses();
  return {};
}

void GstPeer::restrict_local_addresses() {
  GObject* raw_ice = nullptr;
  g_object_get(webrtc_.get(), "ice-agent", &raw_ice, nullptr);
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
  for (const auto& a : config_.local_addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str()) ||
        !nice_agent_add_local_address(NICE_AGENT(agent.get()), &addr))
      log::warn(kTarget, "webrtc: adres lokalny {} odrzucony", a);
  }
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

runtime::Task<std::expected<StructurePtr, Error>> GstPeer::run_promise(const char* what, const char* signal,
                                                                       gpointer arg) {
  auto [promise, wait] = make_promise();
  g_signal_emit_by_name(webrtc_.get(), signal, arg, promise.get());
  promise.reset();
  auto outcome = co_await wait.get();
  if (closed_) co_return std::unexpected(Error{Error::Kind::Closed, "polaczenie zamkniete"});
  if (auto failure = promise_failure(outcome))
    co_return std::unexpected(Error{Error::Kind::Negotiation, std::string(what) + ": " + *failure});
  co_return std::move(outcome->reply);
}

runtime::Task<std::expected<std::string, Error>> GstPeer::answer(std::string offer_sdp) {
  auto self = shared_from_this();
  if (closed_) co_return std::unexpected(Error{Error::Kind::Closed, "polaczenie zamkniete"});
  const std::string offer_text = with_bundle_ice_credentials(offer_sdp);
  GstSDPMessage* raw_sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer_text.c_str(), &raw_sdp) != GST_SDP_OK || !raw_sdp) {
    if (raw_sdp) gst_sdp_message_free(raw_sdp);
    co_return std::unexpected(Error{Error::Kind::BadInput, "unreadable SDP offer"});
  }
  DescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, raw_sdp));
  auto remote = co_await run_promise("set-remote-description", "set-remote-description", offer.get());
  if (!remote) co_return std::unexpected(remote.error());
  remote_set_ = true;
  for (const auto& c : pending_) apply(c);
  pending_.clear();

  auto created = co_await run_promise("create-answer", "create-answer", nullptr);
  if (!created) co_return std::unexpected(created.error());
  GstWebRTCSessionDescription* raw_answer = nullptr;
  if (*created) gst_structure_get(created->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_answer, nullptr);
  DescriptionPtr generated(raw_answer);
  if (!generated) co_return std::unexpected(Error{Error::Kind::Negotiation, "create-answer: brak odpowiedzi"});
  GText generated_text(gst_sdp_message_as_text(generated->sdp));

  std::string text = with_fmtp(to_string(generated_text), config_.video.payload_type, config_.video.fmtp);
  text = with_rtcp_feedback(text, config_.video.payload_type, answered_feedback(offer_sdp, config_.video));
  text = with_max_message_size(text, kMaxChannelMessage);
  if (const auto delay_id = video_extmap_id(offer_sdp, kPlayoutDelayUri)) {
    text = with_video_extmap(text, *delay_id, kPlayoutDelayUri);
    playout_delay_id_->store(*delay_id);
  }
  if (!announces_ssrc(text, config_.video.ssrc))
    log::warn(kTarget, "webrtc: odpowiedz nie oglasza SSRC {}", config_.video.ssrc);
  GstSDPMessage* raw_edited = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw_edited) != GST_SDP_OK || !raw_edited) {
    if (raw_edited) gst_sdp_message_free(raw_edited);
    co_return std::unexpected(Error{Error::Kind::Negotiation, "poprawiona odpowiedz nie jest SDP"});
  }
  DescriptionPtr local(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, raw_edited));
  auto set = co_await run_promise("set-local-description", "set-local-description", local.get());
  if (!set) co_return std::unexpected(set.error());
  hook_rtcp();
  co_return text;
}

void GstPeer::hook_rtcp() {
  auto rtpbin = GRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(webrtc_.get()), "rtpbin"));
  if (!rtpbin) return;
  GObject* raw_session = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &raw_session);
  auto session = GRef<GObject>::adopt(raw_session);
  if (!session) return;
  const char* signal = g_signal_lookup("on-receiving-rtcp", G_OBJECT_TYPE(session.get())) ? "on-receiving-rtcp" : nullptr;
  if (signal) connect_core(session.get(), signal, &on_receiving_rtcp, core_);
  else log::warn(kTarget, "webrtc: brak sygnalu on-receiving-rtcp; cisza mierzona tylko po kanalach danych");
}

void GstPeer::apply(const IceCandidate& c) {
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", guint(c.sdp_mline_index.value_or(0)), c.candidate.c_str());
}

std::expected<void, Error> GstPeer::add_remote_candidate(const IceCandidate& candidate) {
  if (closed_) return std::unexpected(Error{Error::Kind::Closed, "polaczenie zamkniete"});
  if (candidate.candidate.empty()) return std::unexpected(Error{Error::Kind::BadInput, "pusty kandydat ICE"});
  if (!remote_set_) pending_.push_back(candidate);
  else apply(candidate);
  return {};
}

runtime::Task<StatsReport> GstPeer::stats() {
  auto self = shared_from_this();
  if (closed_) co_return StatsReport{};
  auto reply = co_await run_promise("get-stats", "get-stats", nullptr);
  if (!reply || !*reply) co_return StatsReport{};
  const std::vector<std::string> turn = gst_ice_servers(config_.ice_servers).turn;
  co_return parse_stats(reply->get(), turn);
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

// ---- the stack ---------------------------------------------------------------------

class GstStack final : public Stack {
 public:
  // The first peer of a process would pay for loading the WebRTC plugins and
  // for the DTLS certificate that GStreamer makes once per process (a fresh
  // RSA key: 150-250 ms here) before it could answer; both happen here, off
  // the first session's way.
  GstStack() {
    try {
      warm_ = std::thread([] {
        pthread_setname_np(pthread_self(), "vxr-gst-warm");
        for (const char* name : {"webrtcbin", "dtlsdec", "dtlssrtpenc"}) (void)make_element(name);
      });
    } catch (const std::system_error&) {
      // No thread: the first peer pays.
    }
  }
  ~GstStack() override {
    teardowns_->wait(std::chrono::seconds(10));
    if (warm_.joinable()) warm_.join();
  }
  GstStack(const GstStack&) = delete;
  GstStack& operator=(const GstStack&) = delete;

  std::expected<std::shared_ptr<PeerTransport>, Error> create_peer(
      Config config, runtime::Executor executor, std::shared_ptr<PeerObserver> observer) override {
    auto clock = config.clock ? config.clock : runtime::system_clock();
    auto core = std::make_shared<PeerCore>(std::move(executor), std::move(observer), std::move(clock));
    auto peer = std::make_shared<GstPeer>(std::move(config), core, teardowns_);
    if (auto built = peer->build(); !built) {
      peer->close();
      return std::unexpected(built.error());
    }
    return peer;
  }

 private:
  std::shared_ptr<Teardowns> teardowns_ = std::make_shared<Teardowns>();
  std::thread warm_;
};

}  // namespace
}  // namespace vxr::core::webrtc::impl

namespace vxr::core::webrtc {

std::expected<std::shared_ptr<Stack>, Error> Stack::create() {
  GError* raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw)) {
    impl::GErrorPtr err(raw);
    return std::unexpected(Error{Error::Kind::Unavailable, std::string("GStreamer: ") + (err ? err->message : "?")});
  }
  std::string missing;
  for (const char* name : {"appsrc", "h264parse", "rtph264pay", "webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc",
                           "srtpenc", "sctpenc", "rtpbin"}) {
    auto factory = impl::GRef<GstElementFactory>::adopt(gst_element_factory_find(name));
    if (!factory) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty())
    return std::unexpected(Error{Error::Kind::Unavailable, "brak elementow GStreamera: " + missing});
  return std::make_shared<impl::GstStack>();
}

}  // namespace vxr::core::webrtc
