// Test doubles of the WebRTC adapter, so session logic runs without
// GStreamer: a stack that hands out fake peers, a peer that records what the
// session did with it, and channels whose viewer side the test plays.
//
// Thread contract: every method may be called from any thread.
#pragma once

#include "webrtc/webrtc.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vxr::test {

class FakeDataChannel final : public core::webrtc::DataChannel {
 public:
  explicit FakeDataChannel(std::string label);

  // The viewer's side.
  void viewer_sends_text(std::string text);
  void viewer_sends_binary(std::vector<uint8_t> bytes);
  void viewer_closes();

  struct Sent {
    bool binary = false;
    std::string text;
    std::vector<uint8_t> bytes;
  };
  std::vector<Sent> sent() const;
  bool closed_by_host() const { return closed_by_host_; }

  const std::string& label() const override { return label_; }
  core::runtime::Receiver<core::webrtc::ChannelEvent> take_events() override;
  std::expected<void, core::webrtc::SendError> send_text(std::string_view text) override;
  std::expected<void, core::webrtc::SendError> send_binary(std::span<const uint8_t> bytes) override;
  void close() override;
  // Nothing is ever held back: the buffer is always empty.
  uint64_t buffered_amount() const override { return 0; }
  std::shared_ptr<void> watch_buffered(uint64_t, core::runtime::WakerPtr) override { return nullptr; }
  bool ended() const override;

 private:
  std::string label_;
  mutable std::mutex mutex_;
  core::runtime::Sender<core::webrtc::ChannelEvent> tx_;
  core::runtime::Receiver<core::webrtc::ChannelEvent> rx_;
  std::vector<Sent> sent_;
  bool open_ = true;
  std::atomic<bool> closed_by_host_{false};
};

class FakePeer final : public core::webrtc::PeerTransport, public core::webrtc::VideoSink {
 public:
  FakePeer(core::webrtc::Config config, std::shared_ptr<core::webrtc::PeerObserver> observer);

  // What answer() returns; by default an answer that names the config's SSRC.
  void set_answer(std::expected<std::string, core::webrtc::Error> answer);
  void set_stats(core::webrtc::StatsReport report);

  const core::webrtc::Config& config() const { return config_; }
  core::webrtc::PeerObserver& observer() { return *observer_; }
  std::vector<std::string> offers() const;
  // Candidates in the order the peer applied them (held ones after the offer).
  std::vector<core::webrtc::IceCandidate> applied_candidates() const;
  size_t pushed_units() const;
  bool closed() const { return closed_; }

  core::runtime::Task<std::expected<std::string, core::webrtc::Error>> answer(std::string offer_sdp) override;
  std::expected<void, core::webrtc::Error> add_remote_candidate(const core::webrtc::IceCandidate& c) override;
  core::webrtc::VideoSink& video() override { return *this; }
  core::runtime::Task<core::webrtc::StatsReport> stats() override;
  void close() override { closed_ = true; }
  bool push(const core::webrtc::AccessUnit& unit) override;

 private:
  core::webrtc::Config config_;
  std::shared_ptr<core::webrtc::PeerObserver> observer_;
  mutable std::mutex mutex_;
  std::expected<std::string, core::webrtc::Error> answer_;
  core::webrtc::StatsReport stats_;
  std::vector<std::string> offers_;
  bool remote_set_ = false;
  std::vector<core::webrtc::IceCandidate> held_, applied_;
  size_t pushed_ = 0;
  std::atomic<bool> closed_{false};
};

class FakeStack final : public core::webrtc::Stack {
 public:
  // The next create_peer fails with this error.
  void fail_next(core::webrtc::Error error);
  std::shared_ptr<FakePeer> last_peer() const;

  std::expected<std::shared_ptr<core::webrtc::PeerTransport>, core::webrtc::Error> create_peer(
      core::webrtc::Config config, core::runtime::Executor executor,
      std::shared_ptr<core::webrtc::PeerObserver> observer) override;

 private:
  mutable std::mutex mutex_;
  std::optional<core::webrtc::Error> fail_;
  std::shared_ptr<FakePeer> last_;
};

}  // namespace vxr::test
