// A data channel of a session as the clipboard and file transfer use it:
// "control" carries host and viewer messages as text, "clip-bin" carries blob
// frames as text and blob bytes as binary messages. The session engine wraps
// its WebRTC data channels in this interface; tests use an in-memory pair.
//
// Thread contract: send_text and send_binary may be called from any task,
// also concurrently; messages of one caller leave in the order it sent them.
// recv is used by one task at a time (the channel's single reader).
// Ownership: shared by the session and every task that sends on the channel.
#pragma once

#include "proto/channel_limits.h"
#include "runtime/asio.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vxr::core::session {

// A larger message must never be handed to a channel.
using proto::kMaxChannelMessage;

struct ChannelText {
  std::string text;
};
struct ChannelBinary {
  std::vector<uint8_t> data;
};
using ChannelMessage = std::variant<ChannelText, ChannelBinary>;

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  // Completes when the message is handed to the transport; an error text
  // when the channel is closed, the message is too large or the stack fails.
  virtual runtime::Task<std::expected<void, std::string>> send_text(std::string text) = 0;
  virtual runtime::Task<std::expected<void, std::string>> send_binary(
      std::vector<uint8_t> data) = 0;
  // The next message from the peer; none once the channel has ended.
  virtual runtime::Task<std::optional<ChannelMessage>> recv() = 0;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace vxr::core::session
