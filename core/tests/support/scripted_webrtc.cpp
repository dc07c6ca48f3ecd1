/*
 * Stands in for a peer connection from two sides. What the session asks is recorded: channel
 * messages in a per-channel list, negotiation steps in the peer's journal. What the test scripts
 * goes the other way, as events in a channel's queue or as observer callbacks posted to the peer's
 * strand. Each object guards its lists with its own mutex and keeps its flags atomic, so the test
 * may look on while the session runs. Closing the peer frees a held answer, ends a hanging stats
 * request and closes the opened channels.
 */
#include "scripted_webrtc.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>

namespace vxr::test {

namespace w = core::webrtc;

ScriptedChannel::ScriptedChannel(std::string label) : label_(std::move(label)) {
  std::tie(tx_, rx_) = core::runtime::make_queue<w::ChannelEvent>();
}

// Moves the only receiver out, so a channel has one consumer and this is called once.
core::runtime::Receiver<w::ChannelEvent> ScriptedChannel::take_events() {
  std::lock_guard lock(mutex_);
  return std::move(rx_);
}

std::expected<void, w::SendError> ScriptedChannel::send_text(std::string_view text) {
  // Size is checked before state: an oversized message on a closed channel reports TooLarge, not
  // NotOpen.
  if (text.size() > w::kMaxChannelMessage) return std::unexpected(w::SendError::TooLarge);
  if (closed_) return std::unexpected(w::SendError::NotOpen);
  std::lock_guard lock(mutex_);
  sent_.emplace_back(text);
  return {};
}

std::expected<void, w::SendError> ScriptedChannel::send_binary(std::span<const uint8_t> bytes) {
  // Binary messages land in the same list as text, so sent() shows their raw bytes and not which
  // call sent them.
  return send_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ScriptedChannel::close() {
  // The exchange lets one ChannelClosed through, though the session, the test and the peer may
  // each close the channel.
  if (!closed_.exchange(true)) tx_.send(w::ChannelClosed{});
}

bool ScriptedChannel::ended() const { return closed_.load(); }

void ScriptedChannel::deliver(std::string text) { tx_.send(w::TextMessage{std::move(text)}); }
void ScriptedChannel::deliver_close() { close(); }

std::vector<std::string> ScriptedChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void ScriptedChannel::clear_sent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

// The strand runs the posted observer callbacks one at a time and in posting order, even on an
// executor with several threads.
ScriptedPeer::ScriptedPeer(w::Config config, core::runtime::Executor ex,
                   std::shared_ptr<w::PeerObserver> observer)
    : config_(std::move(config)), ex_(boost::asio::make_strand(ex)), observer_(std::move(observer)) {
  answer_sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 AB:CD:EF\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n";
}

void ScriptedPeer::note(std::string entry) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(entry));
}

core::runtime::Task<std::expected<std::string, w::Error>> ScriptedPeer::answer(std::string) {
  // No value is ever sent on this queue; recv() comes back when the sender is dropped.
  if (hold_answer_) {
    (void)co_await answer_held_.recv();
    // Both release_answer() and close() drop the sender, so closed_ tells which of them ended the
    // wait.
    if (closed_) co_return std::unexpected(w::Error{w::Error::Kind::Closed, "polaczenie zamkniete"});
  }
  // Leaves before offered_ is set: the journal shows no "offer", and candidates stay held.
  if (fail_answer) co_return std::unexpected(w::Error{w::Error::Kind::Negotiation, "odrzucona oferta"});
  std::vector<std::string> held;
  {
    // Setting offered_ and taking held_ under one lock means a candidate is either in `held` or
    // journaled directly, not lost between. The lock must end before note(), which takes the same
    // mutex. A line "candidate:1" added before the offer gives "offer", "candidate candidate:1",
    // "answer".
    std::lock_guard lock(mutex_);
    journal_.push_back("offer");
    offered_ = true;
    held = std::move(held_);
  }
  for (auto& line : held) note("candidate " + line);
  note("answer");
  co_return answer_sdp;
}

std::expected<void, w::Error> ScriptedPeer::add_remote_candidate(const w::IceCandidate& candidate) {
  // rfind from position 0 can match only at the start, so this is a prefix test.
  if (candidate.candidate.rfind("candidate:", 0) != 0) {
    return std::unexpected(w::Error{w::Error::Kind::BadInput, "zly kandydat"});
  }
  std::lock_guard lock(mutex_);
  if (!offered_) {
    held_.push_back(candidate.candidate);
  } else {
    journal_.push_back("candidate " + candidate.candidate);
  }
  return {};
}

core::runtime::Task<w::StatsReport> ScriptedPeer::stats() {
  // Counted on entry, so a request that then hangs is already visible in stats_reads().
  ++stats_reads_;
  while (hold_stats && !closed_) {
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await poll.async_wait(boost::asio::use_awaitable);
  }
  w::StatsReport report;
  {
    std::lock_guard lock(mutex_);
    report = stats_;
  }
  co_return report;
}

void ScriptedPeer::set_stats(w::StatsReport report) {
  std::lock_guard lock(mutex_);
  stats_ = std::move(report);
}

void ScriptedPeer::release_answer() { answer_gate_.reset(); }

void ScriptedPeer::close() {
  if (closed_.exchange(true)) return;
  // Wakes a held answer(), which finds closed_ already set and returns the Closed error.
  answer_gate_.reset();
  std::vector<std::shared_ptr<ScriptedChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the channels are closed without holding the peer's mutex.
    channels = channels_;
  }
  for (auto& c : channels) c->close();
  note("close");
}

bool ScriptedPeer::push(const w::AccessUnit&) {
  if (closed_) return false;
  ++units_;
  return true;
}

void ScriptedPeer::open_channel(std::shared_ptr<ScriptedChannel> channel) {
  {
    // Listed before the observer hears of it, so close() reaches the channel even while the
    // callback is still queued.
    std::lock_guard lock(mutex_);
    channels_.push_back(channel);
  }
  // The callback owns the observer and the channel, and does not touch the peer, which may be gone
  // by then.
  boost::asio::post(ex_, [o = observer_, channel] { o->on_data_channel(channel); });
}
void ScriptedPeer::gather(std::string line) {
  boost::asio::post(ex_, [o = observer_, line] { o->on_ice_candidate({line, "0", 0, std::nullopt}); });
}
void ScriptedPeer::report_state(w::ConnectionState state) {
  boost::asio::post(ex_, [o = observer_, state] { o->on_connection_state(state); });
}
void ScriptedPeer::hear(core::runtime::Clock::time_point when) {
  std::lock_guard lock(mutex_);
  heard_ = when;
}

std::optional<core::runtime::Clock::time_point> ScriptedPeer::last_inbound() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

void ScriptedPeer::request_keyframe() {
  boost::asio::post(ex_, [o = observer_] { o->on_keyframe_request(); });
}

std::vector<std::string> ScriptedPeer::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::expected<std::shared_ptr<w::PeerTransport>, w::Error> ScriptedStack::create_peer(
    w::Config config, core::runtime::Executor executor, std::shared_ptr<w::PeerObserver> observer) {
  // A failed creation leaves peer() at the previous connection.
  if (fail_create) return std::unexpected(w::Error{w::Error::Kind::Unavailable, "brak webrtcbin"});
  auto peer = std::make_shared<ScriptedPeer>(std::move(config), std::move(executor), std::move(observer));
  // The gate is set up before the peer is shared, since hold_answer_ is a plain bool that answer()
  // reads without a lock.
  if (hold_answers) {
    auto [gate, held] = core::runtime::make_queue<bool>();
    peer->answer_gate_ = std::move(gate);
    peer->answer_held_ = std::move(held);
    peer->hold_answer_ = true;
  }
  std::lock_guard lock(mutex_);
  peer_ = peer;
  return peer;
}

std::shared_ptr<ScriptedPeer> ScriptedStack::peer() const {
  std::lock_guard lock(mutex_);
  return peer_;
}

}  // namespace vxr::test
