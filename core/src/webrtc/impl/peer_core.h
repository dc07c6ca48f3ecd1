// The part of one GStreamer peer connection that the stack's callbacks may
// touch. Callbacks hold it weakly and only copy data, stamp activity or post
// to the owner's strand; the pipeline itself belongs to GstPeer, so a
// callback never ends up tearing GStreamer down on a streaming thread.
#pragma once

#include "log/log.h"
#include "webrtc/impl/gst_ptr.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "webrtc/webrtc.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace vxr::core::webrtc::impl {

inline constexpr std::string_view kTarget = "vxr_core::webrtc";

// Runs a GStreamer callback's body: no exception may cross back into C.
template <class F>
void guarded(std::string_view what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    log::error(kTarget, "webrtc: {}: wyjatek: {}", what, e.what());
  } catch (...) {
    log::error(kTarget, "webrtc: {}: nieznany wyjatek", what);
  }
}

// What a data channel's signal handlers feed; shared by them and the core.
class ChannelSink {
 public:
  ChannelSink(runtime::Sender<ChannelEvent> tx, std::string label)
      : tx_(std::move(tx)), label_(std::move(label)) {}
  // Messages over kMaxChannelMessage are dropped here, with one warning per
  // channel: the answer announces that limit, and a stack that lets bigger
  // ones through must not get them acted on.
  void push(ChannelEvent ev) {
    const size_t size = std::visit(
        [](const auto& e) -> size_t {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, TextMessage>) return e.text.size();
          else if constexpr (std::is_same_v<T, BinaryMessage>) return e.bytes.size();
          else return 0;
        },
        ev);
    std::lock_guard lock(mutex_);
    if (size > kMaxChannelMessage) {
      if (!warned_) {
        warned_ = true;
        log::warn(kTarget, "webrtc: wiadomosc na {} ponad {} bajtow ({}) - odrzucona", label_,
                  kMaxChannelMessage, size);
      }
      return;
    }
    if (tx_) tx_.send(std::move(ev));
  }
  // Delivers ChannelClosed once and ends the queue.
  void finish() {
    std::lock_guard lock(mutex_);
    if (!tx_) return;
    tx_.send(ChannelClosed{});
    tx_.reset();
  }

 private:
  std::mutex mutex_;
  runtime::Sender<ChannelEvent> tx_;
  std::string label_;
  bool warned_ = false;
};

class PeerCore : public std::enable_shared_from_this<PeerCore> {
 public:
  PeerCore(runtime::Executor ex, std::shared_ptr<PeerObserver> observer,
           std::shared_ptr<const runtime::Clock> clock)
      : strand(asio::make_strand(ex)), clock(std::move(clock)), observer_(std::move(observer)) {
    touch();
  }

  // Runs f(observer) on the strand unless the connection was closed meanwhile.
  template <class F>
  void deliver(F f) {
    asio::post(strand, [weak = weak_from_this(), f = std::move(f)]() mutable {
      auto self = weak.lock();
      if (!self || self->closed) return;
      try {
        f(*self->observer_);
      } catch (const std::exception& e) {
        log::error(kTarget, "webrtc: wyjatek obserwatora: {}", e.what());
      }
    });
  }

  void touch() { last_inbound_ns.store(clock->now().time_since_epoch().count()); }
  runtime::Clock::time_point last_inbound() const {
    return runtime::Clock::time_point(runtime::Clock::duration(last_inbound_ns.load()));
  }

  void add_channel(std::shared_ptr<ChannelSink> sink) {
    std::lock_guard lock(channels_mutex_);
    channels_.push_back(std::move(sink));
  }
  void finish_channels() {
    std::vector<std::shared_ptr<ChannelSink>> sinks;
    {
      std::lock_guard lock(channels_mutex_);
      sinks.swap(channels_);
    }
    for (auto& s : sinks) s->finish();
  }

  asio::strand<runtime::Executor> strand;
  std::shared_ptr<const runtime::Clock> clock;
  std::atomic<bool> closed{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> silence_reported{false};

 private:
  std::shared_ptr<PeerObserver> observer_;
  std::atomic<int64_t> last_inbound_ns{0};
  std::mutex channels_mutex_;
  std::vector<std::shared_ptr<ChannelSink>> channels_;
};

// A GObject signal's user data: the core, held weakly.
using CoreRef = std::weak_ptr<PeerCore>;
inline void free_core_ref(gpointer data, GClosure*) { delete static_cast<CoreRef*>(data); }
inline std::shared_ptr<PeerCore> lock_core(gpointer data) { return static_cast<CoreRef*>(data)->lock(); }

// Wraps a channel that webrtcbin announced; its handlers are connected
// before this returns, so no message can slip past them.
std::shared_ptr<DataChannel> wrap_channel(GstWebRTCDataChannel* channel, const std::shared_ptr<PeerCore>& core);

// Reads the reply of webrtcbin's get-stats; `turn_uris` (webrtcbin form) are
// the TURN servers in use, which name the relay protocol of local relay
// candidates where the stack does not.
StatsReport parse_stats(const GstStructure* reply, const std::vector<std::string>& turn_uris = {});

}  // namespace vxr::core::webrtc::impl
