// One peer connection on webrtcbin, shared by the files that implement it
// by concern: gst_peer.cpp (the pipeline, video in, close),
// gst_negotiation.cpp (offer and answer), gst_ice.cpp (ICE servers and
// candidates), gst_peer_events.cpp (connection state, data channels,
// silence), gst_stats.cpp (statistics), gst_stack.cpp (the stack).
#pragma once

#include "webrtc/impl/peer_core.h"
#include "webrtc/impl/rtx_budget.h"

#include "runtime/task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vxr::core::webrtc::impl {

inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The extension's ID in this session; 0 until the offer named one.
using PlayoutDelayId = std::shared_ptr<std::atomic<uint8_t>>;

GRef<GstElement> make_element(const char* factory);

// Connects `fn` to `signal` of `object` with the core, held weakly, as its data.
template <class Fn>
gulong connect_core(gpointer object, const char* signal, Fn* fn, const std::shared_ptr<PeerCore>& core) {
  return g_signal_connect_data(object, signal, G_CALLBACK(fn), new CoreRef(core), free_core_ref, GConnectFlags(0));
}

// webrtcbin's signals that build() connects (GStreamer threads: copy, stamp,
// post; never block).
void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data);
void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data);
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data);

// Reports the connection failed once neither RTCP nor channel data came in
// for `limit`; ends with the core.
runtime::Task<void> watch_silence(std::weak_ptr<PeerCore> weak, std::chrono::nanoseconds limit);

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
  void set_send_rate(uint32_t bits_per_second) override { rtx_budget_->set_rate(bits_per_second); }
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
  std::shared_ptr<RetransmitBudget> rtx_budget_ = std::make_shared<RetransmitBudget>();
  bool remote_set_ = false;
  std::vector<IceCandidate> pending_;

  std::mutex push_mutex_;  // orders pushes against close
  std::optional<std::chrono::nanoseconds> pts_offset_;
};

}  // namespace vxr::core::webrtc::impl
