// A scripted WebRTC stack for tests of the session engine: it records what
// the session asked of the peer connection (in one ordered journal), hands
// back a fixed answer, and lets the test open data channels, report local
// candidates and connection states and see what was sent on each channel.
// Observer calls are posted to the executor, as the real stack does.
#pragma once

#include "runtime/queue.h"
#include "webrtc/webrtc.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vxr::test {

class ScriptedChannel final : public core::webrtc::DataChannel {
 public:
  explicit ScriptedChannel(std::string label);
  const std::string& label() const override { return label_; }
  core::runtime::Receiver<core::webrtc::ChannelEvent> take_events() override;
  std::expected<void, core::webrtc::SendError> send_text(std::string_view text) override;
  std::expected<void, core::webrtc::SendError> send_binary(std::span<const uint8_t> bytes) override;
  void close() override;
  // Nothing is ever held back: the buffer is always empty.
  uint64_t buffered_amount() const override { return 0; }
  std::shared_ptr<void> watch_buffered(uint64_t, core::runtime::WakerPtr) override { return nullptr; }
  bool ended() const override;

  // The viewer's side.
  void deliver(std::string text);
  void deliver_close();
  std::vector<std::string> sent() const;
  void clear_sent();
  bool closed() const { return closed_.load(); }

 private:
  std::string label_;
  core::runtime::Sender<core::webrtc::ChannelEvent> tx_;
  core::runtime::Receiver<core::webrtc::ChannelEvent> rx_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::atomic<bool> closed_{false};
};

class ScriptedPeer final : public core::webrtc::PeerTransport, public core::webrtc::VideoSink {
 public:
  ScriptedPeer(core::webrtc::Config config, core::runtime::Executor ex,
           std::shared_ptr<core::webrtc::PeerObserver> observer);

  core::runtime::Task<std::expected<std::string, core::webrtc::Error>> answer(
      std::string offer_sdp) override;
  std::expected<void, core::webrtc::Error> add_remote_candidate(
      const core::webrtc::IceCandidate& candidate) override;
  core::webrtc::VideoSink& video() override { return *this; }
  core::runtime::Task<core::webrtc::StatsReport> stats() override;
  std::optional<core::runtime::Clock::time_point> last_inbound() const override;
  // Closes every channel it opened, as the real stack does.
  void close() override;
  bool push(const core::webrtc::AccessUnit& unit) override;
  void set_send_rate(uint32_t bits_per_second) override { send_rate_ = bits_per_second; }
  // The rate the session last planned to send at; 0 before the first plan.
  uint32_t send_rate() const { return send_rate_.load(); }

  // Posted to the executor, like the real stack's callbacks.
  void open_channel(std::shared_ptr<ScriptedChannel> channel);
  void gather(std::string candidate_line);
  void report_state(core::webrtc::ConnectionState state);
  void request_keyframe();
  // The viewer was heard (RTCP) at `when`; before the first call the stack
  // tells nothing.
  void hear(core::runtime::Clock::time_point when);

  // "offer", "candidate <line>", "answer", "close" in call order.
  std::vector<std::string> journal() const;
  size_t units() const { return units_.load(); }
  const core::webrtc::Config& config() const { return config_; }

  // What stats() reports from now on; stats_reads() counts the calls.
  void set_stats(core::webrtc::StatsReport report);
  size_t stats_reads() const { return stats_reads_.load(); }

  // Lets a held answer step go on (see ScriptedStack::hold_answers).
  void release_answer();

  std::string answer_sdp;
  std::atomic<bool> fail_answer{false};
  // While set, stats() does not answer (until the connection closes), as a
  // statistics request that hangs.
  std::atomic<bool> hold_stats{false};

 private:
  void note(std::string entry);
  core::webrtc::Config config_;
  core::runtime::Executor ex_;
  std::shared_ptr<core::webrtc::PeerObserver> observer_;
  mutable std::mutex mutex_;
  std::vector<std::string> journal_;
  bool offered_ = false;
  std::vector<std::string> held_;
  std::vector<std::shared_ptr<ScriptedChannel>> channels_;
  std::atomic<size_t> units_{0};
  core::webrtc::StatsReport stats_;
  std::atomic<size_t> stats_reads_{0};
  std::atomic<uint32_t> send_rate_{0};
  std::atomic<bool> closed_{false};
  std::optional<core::runtime::Clock::time_point> heard_;  // under mutex_
  // The held answer step waits on this queue; its sender goes at release or close.
  core::runtime::Sender<bool> answer_gate_;
  core::runtime::Receiver<bool> answer_held_;
  bool hold_answer_ = false;

  friend class ScriptedStack;
};

class ScriptedStack final : public core::webrtc::Stack {
 public:
  std::expected<std::shared_ptr<core::webrtc::PeerTransport>, core::webrtc::Error> create_peer(
      core::webrtc::Config config, core::runtime::Executor executor,
      std::shared_ptr<core::webrtc::PeerObserver> observer) override;
  // The most recent connection (null before the first).
  std::shared_ptr<ScriptedPeer> peer() const;
  std::atomic<bool> fail_create{false};
  // Connections made from now on do not complete their answer step until
  // released (or closed), as a stack that never finishes negotiating.
  std::atomic<bool> hold_answers{false};

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ScriptedPeer> peer_;
};

}  // namespace vxr::test
