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
#include <optional>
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

// The size from which the stack's SCTP receiver hands a message up in
// pieces before it has all of it: each piece but the last holds at least
// this much, and nothing tells a piece from a whole message (GStreamer
// 1.22's SCTP element drops the end-of-record flag, and the data channel
// emits each piece as a message of its own).
inline constexpr size_t kPartialDeliveryPoint = 65536;
// Below it a delivery within the limit could be a piece of a longer message.
static_assert(kPartialDeliveryPoint >= kMaxChannelMessage);

// What a data channel's signal handlers feed; shared by them and the core.
//
// Messages over kMaxChannelMessage are dropped here, with one warning per
// channel: the answer announces that limit, and a stack that lets bigger
// ones through must not get them acted on. Such a delivery may be the first
// piece of a longer message (it holds at least kPartialDeliveryPoint), so
// every delivery of the same kind after it is dropped too, up to the first
// one shorter than kPartialDeliveryPoint: its last piece. A delivery of
// another kind ends the run at once (pieces keep their message's kind), and
// so does one of exactly the limit, taken as a message. A message of a peer
// that keeps to the limit always comes whole, the one at the limit as a
// single delivery of exactly that size; the one short message after an
// oversized message that came whole is dropped with it, as nothing tells
// that message from a first piece. Bounded: nothing is held.
class ChannelSink {
 public:
  ChannelSink(runtime::Sender<ChannelEvent> tx, std::string label)
      : tx_(std::move(tx)), label_(std::move(label)) {}
  void push(ChannelEvent ev) {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<ChannelClosed>(ev)) {
      skipping_.reset();
    } else if (!take(ev)) {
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
  // Whether a text or binary delivery is passed on; under mutex_.
  bool take(const ChannelEvent& ev) {
    const bool text = std::holds_alternative<TextMessage>(ev);
    const size_t size = text ? std::get<TextMessage>(ev).text.size() : std::get<BinaryMessage>(ev).bytes.size();
    if (skipping_ && *skipping_ == text) {
      // Exactly the point: the message at the limit it is when the peer
      // keeps to it. A piece comes that long only where the sender cuts its
      // message at that very size, and what it carries it could as well
      // have sent as messages of their own.
      if (size == kPartialDeliveryPoint) {
        skipping_.reset();
        return true;
      }
      if (size < kPartialDeliveryPoint) skipping_.reset();
      return false;
    }
    skipping_.reset();
    if (size <= kMaxChannelMessage) return true;
    if (!warned_) {
      warned_ = true;
      log::warn(kTarget, "webrtc: wiadomosc na {} ponad {} bajtow ({}) - odrzucona", label_,
                kMaxChannelMessage, size);
    }
    skipping_ = text;
    return false;
  }

  std::mutex mutex_;
  runtime::Sender<ChannelEvent> tx_;
  std::string label_;
  bool warned_ = false;
  // While the pieces of an oversized message may still come: its kind
  // (true: text).
  std::optional<bool> skipping_;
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
