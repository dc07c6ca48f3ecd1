/*
 * Stands in for the WebRTC layer with plain in-memory state. A stack creates peers and remembers
 * the latest one; a peer logs offers, candidates and pushed units and returns preset answers and
 * stats; a channel turns the test's viewer calls into queued events and logs what the host sends.
 * Each object guards its records with its own mutex, and closing a peer or channel makes later
 * calls fail or come back empty.
 */
#include "fake_webrtc.h"

namespace vxr::test {

namespace wr = core::webrtc;

FakeDataChannel::FakeDataChannel(std::string label) : label_(std::move(label)) {
  auto [tx, rx] = core::runtime::make_queue<wr::ChannelEvent>();
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void FakeDataChannel::viewer_sends_text(std::string text) {
  std::lock_guard lock(mutex_);
  if (tx_) tx_.send(wr::TextMessage{std::move(text)});
}

void FakeDataChannel::viewer_sends_binary(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (tx_) tx_.send(wr::BinaryMessage{std::move(bytes)});
}

// The closing event is the last one: resetting tx_ drops later viewer messages, and a second close
// sends nothing.
void FakeDataChannel::viewer_closes() {
  std::lock_guard lock(mutex_);
  open_ = false;
  if (tx_) tx_.send(wr::ChannelClosed{});
  tx_.reset();
}

std::vector<FakeDataChannel::Sent> FakeDataChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// Moves the receiver out, so the events have one reader and a second call gets no working queue.
core::runtime::Receiver<wr::ChannelEvent> FakeDataChannel::take_events() {
  std::lock_guard lock(mutex_);
  return std::move(rx_);
}

std::expected<void, wr::SendError> FakeDataChannel::send_text(std::string_view text) {
  // Size is checked before state, so an oversized message gives TooLarge even on a closed channel.
  if (text.size() > wr::kMaxChannelMessage) return std::unexpected(wr::SendError::TooLarge);
  std::lock_guard lock(mutex_);
  if (!open_) return std::unexpected(wr::SendError::NotOpen);
  sent_.push_back({false, std::string(text), {}});
  return {};
}

std::expected<void, wr::SendError> FakeDataChannel::send_binary(std::span<const uint8_t> bytes) {
  if (bytes.size() > wr::kMaxChannelMessage) return std::unexpected(wr::SendError::TooLarge);
  std::lock_guard lock(mutex_);
  if (!open_) return std::unexpected(wr::SendError::NotOpen);
  sent_.push_back({true, {}, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  return {};
}

// Takes no lock itself, because viewer_closes locks the same non-recursive mutex. The host
// therefore gets a ChannelClosed event for its own close as well.
void FakeDataChannel::close() {
  closed_by_host_ = true;
  viewer_closes();
}

bool FakeDataChannel::ended() const {
  std::lock_guard lock(mutex_);
  return !open_;
}

// answer_ reads config_, not the moved-from parameter; this works because config_ is declared
// before it. An SSRC of 1234 gives the line "a=ssrc:1234 cname:fake".
FakePeer::FakePeer(wr::Config config, std::shared_ptr<wr::PeerObserver> observer)
    : config_(std::move(config)),
      observer_(std::move(observer)),
      answer_("v=0\r\na=ssrc:" + std::to_string(config_.video.ssrc) + " cname:fake\r\n") {}

void FakePeer::set_answer(std::expected<std::string, wr::Error> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void FakePeer::set_stats(wr::StatsReport report) {
  std::lock_guard lock(mutex_);
  stats_ = std::move(report);
}

std::vector<std::string> FakePeer::offers() const {
  std::lock_guard lock(mutex_);
  return offers_;
}

std::vector<wr::IceCandidate> FakePeer::applied_candidates() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

size_t FakePeer::pushed_units() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

// There is no co_await in the body, so the mutex is never held across a suspension. The offer is
// logged and held candidates are applied even when the preset answer is an error.
core::runtime::Task<std::expected<std::string, wr::Error>> FakePeer::answer(std::string offer_sdp) {
  std::lock_guard lock(mutex_);
  if (closed_) co_return std::unexpected(wr::Error{wr::Error::Kind::Closed, "closed"});
  offers_.push_back(std::move(offer_sdp));
  remote_set_ = true;
  // Keeps arrival order: candidates A and B, then the offer, then C end up applied as A, B, C.
  for (auto& c : held_) applied_.push_back(std::move(c));
  held_.clear();
  co_return answer_;
}

std::expected<void, wr::Error> FakePeer::add_remote_candidate(const wr::IceCandidate& c) {
  if (c.candidate.empty()) return std::unexpected(wr::Error{wr::Error::Kind::BadInput, "empty candidate"});
  std::lock_guard lock(mutex_);
  (remote_set_ ? applied_ : held_).push_back(c);
  return {};
}

core::runtime::Task<wr::StatsReport> FakePeer::stats() {
  std::lock_guard lock(mutex_);
  co_return closed_ ? wr::StatsReport{} : stats_;
}

// Counts units without looking at them. closed_ is atomic, so it can be read before locking.
bool FakePeer::push(const wr::AccessUnit&) {
  if (closed_) return false;
  std::lock_guard lock(mutex_);
  ++pushed_;
  return true;
}

void FakeStack::fail_next(wr::Error error) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(error);
}

std::shared_ptr<FakePeer> FakeStack::last_peer() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::expected<std::shared_ptr<wr::PeerTransport>, wr::Error> FakeStack::create_peer(
    wr::Config config, core::runtime::Executor, std::shared_ptr<wr::PeerObserver> observer) {
  std::lock_guard lock(mutex_);
  // The preset error is used once. last_ keeps the earlier peer then, and is null until a first
  // success.
  if (fail_) {
    auto e = std::move(*fail_);
    fail_.reset();
    return std::unexpected(std::move(e));
  }
  last_ = std::make_shared<FakePeer>(std::move(config), std::move(observer));
  return last_;
}

}  // namespace vxr::test
