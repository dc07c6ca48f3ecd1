/*
 * Adapts a WebRTC data channel to the interface that clipboard and file transfer use. Both
 * directions hold to the same limit, proto::kMaxChannelMessage: an oversized send comes back as an
 * error, while an oversized arrival is skipped and the wait goes on. Received events come from the
 * queue given at construction, and their end or a close event becomes nullopt.
 */
#include "session/channel.h"

#include "log/log.h"
#include "session/shared.h"

namespace vxr::core::session {

namespace log = vxr::core::log;

WebrtcDataChannel::WebrtcDataChannel(std::shared_ptr<webrtc::DataChannel> channel,
                                     runtime::Receiver<webrtc::ChannelEvent> events)
    : channel_(std::move(channel)), events_(std::move(events)) {}

runtime::Task<std::expected<void, std::string>> WebrtcDataChannel::send_text(std::string text) {
  // Checked before the channel is touched, so the caller gets the same TooLarge text that the
  // channel's own errors are drawn from. A message of exactly the limit passes.
  if (text.size() > proto::kMaxChannelMessage) {
    co_return std::unexpected(std::string(webrtc::send_error_text(webrtc::SendError::TooLarge)));
  }
  auto sent = channel_->send_text(text);
  if (!sent) co_return std::unexpected(std::string(webrtc::send_error_text(sent.error())));
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> WebrtcDataChannel::send_binary(
    std::vector<uint8_t> data) {
  if (data.size() > proto::kMaxChannelMessage) {
    co_return std::unexpected(std::string(webrtc::send_error_text(webrtc::SendError::TooLarge)));
  }
  auto sent = channel_->send_binary(data);
  if (!sent) co_return std::unexpected(std::string(webrtc::send_error_text(sent.error())));
  co_return std::expected<void, std::string>{};
}

// The caller owns `warned`, so one flag per channel gives one warning per channel; later oversized
// messages are still refused, but without a log line.
bool too_large(size_t size, std::string_view channel, bool& warned) {
  if (size <= proto::kMaxChannelMessage) return false;
  if (!warned) {
    warned = true;
    log::warn(kLogTarget, "kanal {}: wiadomosc ponad {} bajtow ({}) - odrzucona", channel,
              proto::kMaxChannelMessage, size);
  }
  return true;
}

size_t message_size(const webrtc::ChannelEvent& event) {
  if (auto* text = std::get_if<webrtc::TextMessage>(&event)) return text->text.size();
  if (auto* bin = std::get_if<webrtc::BinaryMessage>(&event)) return bin->bytes.size();
  return 0;
}

runtime::Task<std::optional<clip::ChannelMessage>> WebrtcDataChannel::recv() {
  // True without an event queue, and also after the close below has emptied `events_`, so further
  // calls return at once instead of waiting.
  if (!events_) co_return std::nullopt;
  for (;;) {
    auto event = co_await events_.recv();
    if (!event) co_return std::nullopt;
    // Goes on to the next event: returning nullopt here would tell the caller that the channel had
    // ended.
    if (too_large(message_size(*event), channel_->label(), warned_)) continue;
    if (auto* text = std::get_if<webrtc::TextMessage>(&*event)) {
      co_return clip::ChannelMessage{clip::ChannelText{std::move(text->text)}};
    }
    if (auto* bin = std::get_if<webrtc::BinaryMessage>(&*event)) {
      co_return clip::ChannelMessage{clip::ChannelBinary{std::move(bin->bytes)}};
    }
    // An event that is neither text nor binary ends reading. Closing the queue drops what is still
    // in it and makes the end permanent.
    events_.close();
    co_return std::nullopt;
  }
}

}  // namespace vxr::core::session
