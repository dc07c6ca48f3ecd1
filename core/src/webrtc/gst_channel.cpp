// Data channels opened by the viewer, on webrtcbin's GstWebRTCDataChannel.
#include "webrtc/impl/peer_core.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vxr::core::webrtc::impl {
namespace {

// User data of one channel's signal handlers.
struct ChannelHooks {
  std::shared_ptr<ChannelSink> sink;
  CoreRef core;
};
// Runs when a handler's closure is destroyed. Each connection owns its own copy of the hooks, so
// each is deleted once.
void free_hooks(gpointer data, GClosure*) { delete static_cast<ChannelHooks*>(data); }

void touch(const ChannelHooks& h) {
  if (auto core = h.core.lock()) core->touch();
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  guarded("on-message-string", [&] {
    auto& h = *static_cast<ChannelHooks*>(data);
    touch(h);
    // A null text is passed on as an empty message, not dropped.
    h.sink->push(TextMessage{text ? std::string(text) : std::string()});
  });
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  guarded("on-message-data", [&] {
    auto& h = *static_cast<ChannelHooks*>(data);
    touch(h);
    gsize n = 0;
    // An empty GBytes may give a null pointer; n is then 0 and the range below yields an empty
    // message.
    const auto* p = bytes ? static_cast<const uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
    h.sink->push(BinaryMessage{std::vector<uint8_t>(p, p + n)});
  });
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
  guarded("on-close", [&] { static_cast<ChannelHooks*>(data)->sink->finish(); });
}

bool closed_state(GstWebRTCDataChannel* channel) {
  // Starts as closed, so a read that leaves the variable untouched counts as closed.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

// An error is not the channel's end: the stack closes a channel the error
// breaks, and that close ends it here (on-close, or the state turning closed).
void on_error(GstWebRTCDataChannel* channel, GError* error, gpointer data) {
  guarded("on-error", [&] {
    log::info(kTarget, "webrtc: blad kanalu: {}", error ? error->message : "?");
    if (closed_state(channel)) static_cast<ChannelHooks*>(data)->sink->finish();
  });
}

// Fires on each change of state, but only the fully closed one ends the events; closing does not.
// One close can reach finish() both from here and from on_close.
void on_ready_state(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
  guarded("ready-state", [&] {
    if (closed_state(channel)) static_cast<ChannelHooks*>(data)->sink->finish();
  });
}

// The channel's low-water watches, shared by the channel and the handlers
// of its low-water and close signals. The stack's threshold is the lowest
// level watched, so every watch hears its own fall; a watch whose level
// lies above it hears later, never not at all.
class LowWater {
 public:
  // The handle keeps the channel alive, so it may outlive the wrapper.
  std::shared_ptr<void> add(GRef<GstWebRTCDataChannel> channel, uint64_t level, runtime::WakerPtr waker,
                            std::shared_ptr<LowWater> self) {
    uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      // The watch keeps only a weak reference to the waker: the caller must hold it for as long as
      // it wants to be woken.
      watches_.emplace(id, Watch{level, std::move(waker)});
    }
    // Called after the block above has released mutex_, which update_threshold locks itself.
    update_threshold(channel.get());
    return std::make_shared<Handle>(std::move(self), std::move(channel), id);
  }

  // From the stack's threads: wakes every watcher; each reads the amount again.
  void notify_all() {
    // Strong references are collected under the lock and notified after it, so a woken party may
    // add or drop a watch without deadlocking on mutex_. Expired wakers are skipped.
    std::vector<runtime::WakerPtr> wakers;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, w] : watches_) {
        if (auto waker = w.waker.lock()) wakers.push_back(std::move(waker));
      }
    }
    for (auto& w : wakers) w->notify();
  }

 private:
  struct Watch {
    uint64_t level;
    std::weak_ptr<runtime::Waker> waker;
  };
  // Keeps one watch registered; dropping the last reference to it removes the watch. It owns the
  // LowWater too, so the destructor can still use its mutexes and map.
  struct Handle {
    Handle(std::shared_ptr<LowWater> owner, GRef<GstWebRTCDataChannel> channel, uint64_t id)
        : owner(std::move(owner)), channel(std::move(channel)), id(id) {}
    ~Handle() {
      {
        // This scope must end before update_threshold, which locks the same non-recursive mutex
        // again.
        std::lock_guard lock(owner->mutex_);
        owner->watches_.erase(id);
      }
      owner->update_threshold(channel.get());
    }
    std::shared_ptr<LowWater> owner;
    GRef<GstWebRTCDataChannel> channel;
    uint64_t id;
  };

  // The property is set outside `mutex_`, which the signal handlers take:
  // the stack may hold its own channel lock while it emits.
  void update_threshold(GstWebRTCDataChannel* channel) {
    // Held from the computation to the property write, so two concurrent updates cannot leave the
    // older result in the stack. The lock order is threshold_mutex_, then mutex_.
    std::lock_guard order(threshold_mutex_);
    std::optional<uint64_t> lowest;
    {
      std::lock_guard lock(mutex_);
      // Levels 4000 and 1000 give 1000. Adding 2000 changes nothing; dropping 1000 afterwards
      // raises the threshold to 2000.
      for (auto& [id, w] : watches_) lowest = std::min(lowest.value_or(w.level), w.level);
    }
    // With no watch left the last threshold stays set, and threshold_ still matches it, so a new
    // watch at that level needs no write.
    if (!lowest || lowest == threshold_) return;
    threshold_ = lowest;
    g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(*lowest), nullptr);
  }

  std::mutex threshold_mutex_;
  std::optional<uint64_t> threshold_;  // under threshold_mutex_
  std::mutex mutex_;
  std::map<uint64_t, Watch> watches_;
  // Ids only count up, so a handle erases its own watch even when several share a level.
  uint64_t next_id_ = 0;
};

void free_low_water(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<LowWater>*>(data); }

// Serves both the low-water and the close signal, which have the same handler signature.
void on_low_water(GstWebRTCDataChannel*, gpointer data) {
  guarded("on-buffered-amount-low", [&] { (*static_cast<std::shared_ptr<LowWater>*>(data))->notify_all(); });
}

// The viewer's channel as the session sees it. Sends go straight to the stack; incoming messages
// and the end come through the queue that the signal handlers fill.
class GstChannel final : public DataChannel {
 public:
  GstChannel(GRef<GstWebRTCDataChannel> channel, std::string label, runtime::Receiver<ChannelEvent> events,
             std::shared_ptr<LowWater> low_water)
      : channel_(std::move(channel)),
        label_(std::move(label)),
        events_(std::move(events)),
        low_water_(std::move(low_water)) {}

  const std::string& label() const override { return label_; }

  // Moves the receiver out, so the event queue goes to the first caller only.
  runtime::Receiver<ChannelEvent> take_events() override {
    std::lock_guard lock(mutex_);
    return std::move(events_);
  }

  // The limit counts bytes, not characters, and a text of exactly kMaxChannelMessage bytes passes.
  // Size and content are checked before the channel's state, so an oversized text on a closed
  // channel reports TooLarge.
  std::expected<void, SendError> send_text(std::string_view text) override {
    if (text.size() > kMaxChannelMessage) return std::unexpected(SendError::TooLarge);
    // The stack takes a C string; an embedded NUL would silently cut the text.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(SendError::Failed);
    // The channel may still close between this check and the send; the send's own result covers
    // that case.
    if (auto open = check_open(); !open) return open;
    // A string_view need not end in NUL, which the C call needs.
    std::string copy(text);
    GError* raw = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(channel_.get(), copy.c_str(), &raw)) {
      GErrorPtr err(raw);
      log::debug(kTarget, "webrtc: wysylanie tekstu na {}: {}", label_, err ? err->message : "?");
      return std::unexpected(SendError::Failed);
    }
    return {};
  }

  std::expected<void, SendError> send_binary(std::span<const uint8_t> bytes) override {
    if (bytes.size() > kMaxChannelMessage) return std::unexpected(SendError::TooLarge);
    if (auto open = check_open(); !open) return open;
    // g_bytes_new copies the data, so the caller's span need not outlive this call. Our reference
    // is dropped whether or not the send succeeds.
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* raw = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(channel_.get(), data, &raw);
    g_bytes_unref(data);
    if (!ok) {
      GErrorPtr err(raw);
      log::debug(kTarget, "webrtc: wysylanie danych na {}: {}", label_, err ? err->message : "?");
      return std::unexpected(SendError::Failed);
    }
    return {};
  }

  // Only asks the stack to close. The end of the events follows from the on-close or ready-state
  // handler.
  void close() override { gst_webrtc_data_channel_close(channel_.get()); }

  uint64_t buffered_amount() const override {
    guint64 amount = 0;
    g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
    return amount;
  }

  std::shared_ptr<void> watch_buffered(uint64_t level, runtime::WakerPtr waker) override {
    // The object passes its own shared pointer along, for the returned handle to keep.
    return low_water_->add(channel_, level, std::move(waker), low_water_);
  }

  // True from the closing state on, so earlier than closed_state, which waits for the close to
  // complete.
  bool ended() const override {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_.get(), "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  }

 private:
  std::expected<void, SendError> check_open() const {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_.get(), "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return std::unexpected(SendError::NotOpen);
    return {};
  }

  GRef<GstWebRTCDataChannel> channel_;
  std::string label_;
  std::mutex mutex_;
  runtime::Receiver<ChannelEvent> events_;
  std::shared_ptr<LowWater> low_water_;
};

// Waiters for the buffer hear the low-water signal, and the close, after
// which nothing more leaves.
std::shared_ptr<LowWater> watch_low_water(GstWebRTCDataChannel* ch) {
  auto low_water = std::make_shared<LowWater>();
  for (const char* signal : {"on-buffered-amount-low", "on-close"}) {
    // Each of the two connections gets its own heap-allocated shared pointer, deleted with its
    // closure. The LowWater therefore lives as long as a handler, the wrapper or a handle needs
    // it.
    g_signal_connect_data(ch, signal, G_CALLBACK(on_low_water), new std::shared_ptr<LowWater>(low_water),
                          free_low_water, GConnectFlags(0));
  }
  return low_water;
}

void connect(GstWebRTCDataChannel* ch, const char* signal, GCallback cb, const ChannelHooks& hooks) {
  g_signal_connect_data(ch, signal, cb, new ChannelHooks(hooks), free_hooks, GConnectFlags(0));
}

}  // namespace

// Connects the handlers, then returns the wrapper. Messages that arrive before take_events wait in
// the queue. All five handlers push to or finish one shared sink.
std::shared_ptr<DataChannel> wrap_channel(GstWebRTCDataChannel* channel, const std::shared_ptr<PeerCore>& core) {
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  GText label(raw_label);
  auto [tx, rx] = runtime::make_queue<ChannelEvent>();
  ChannelHooks hooks{std::make_shared<ChannelSink>(std::move(tx), to_string(label)), core};
  connect(channel, "on-message-string", G_CALLBACK(on_message_string), hooks);
  connect(channel, "on-message-data", G_CALLBACK(on_message_data), hooks);
  connect(channel, "on-close", G_CALLBACK(on_close), hooks);
  connect(channel, "on-error", G_CALLBACK(on_error), hooks);
  connect(channel, "notify::ready-state", G_CALLBACK(on_ready_state), hooks);
  // GstPeer::close calls finish_channels on this core, which is why the sink is registered there.
  core->add_channel(hooks.sink);
  // The caller only lends the channel; the wrapper takes a reference of its own.
  return std::make_shared<GstChannel>(GRef<GstWebRTCDataChannel>::retain(channel), to_string(label), std::move(rx),
                                      watch_low_water(channel));
}

}  // namespace vxr::core::webrtc::impl
