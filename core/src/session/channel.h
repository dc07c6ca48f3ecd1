// The session's side of a WebRTC data channel, and the size check every
// received message passes. Used on the session's strand only.
#pragma once

#include "clip/data_channel.h"
#include "runtime/queue.h"
#include "webrtc/webrtc.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::session {

// A WebRTC data channel as the clipboard and file transfer see it. The
// channel's events are read through recv() only when `events` is given;
// the control channel's events belong to its reader instead.
class WebrtcDataChannel final : public clip::DataChannel {
 public:
  WebrtcDataChannel(std::shared_ptr<webrtc::DataChannel> channel,
                    runtime::Receiver<webrtc::ChannelEvent> events = {});
  runtime::Task<std::expected<void, std::string>> send_text(std::string text) override;
  runtime::Task<std::expected<void, std::string>> send_binary(std::vector<uint8_t> data) override;
  runtime::Task<std::optional<clip::ChannelMessage>> recv() override;
  uint64_t buffered_amount() const override { return channel_->buffered_amount(); }
  std::shared_ptr<void> watch_buffered(uint64_t level, runtime::WakerPtr waker) override {
    return channel_->watch_buffered(level, std::move(waker));
  }
  bool ended() const override { return channel_->ended(); }

 private:
  std::shared_ptr<webrtc::DataChannel> channel_;
  runtime::Receiver<webrtc::ChannelEvent> events_;
  bool warned_ = false;  // about a message over the limit
};

// Whether a received message is over the channel limit; such a message is
// dropped, with one warning per channel (`warned` keeps it). The adapter
// drops them already; this holds for any channel the session is given.
bool too_large(size_t size, std::string_view channel, bool& warned);
// The bytes a message event carries; 0 for the close.
size_t message_size(const webrtc::ChannelEvent& event);

}  // namespace vxr::core::session
