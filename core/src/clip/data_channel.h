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

#include "proto/shared_with_pages.h"
#include "runtime/asio.h"
#include "runtime/waker.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vxr::core::clip {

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

  // Flow control: bytes handed over that have not left this process yet.
  virtual uint64_t buffered_amount() const = 0;
  // The low-water signal: `waker` is notified each time the buffered amount
  // falls to `level` or below, and when the channel ends, while the handle
  // lives. Make the watch before reading the amount, then read it again
  // after every wake.
  virtual std::shared_ptr<void> watch_buffered(uint64_t level, runtime::WakerPtr waker) = 0;
  // What the channel still holds will never leave.
  virtual bool ended() const = 0;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace vxr::core::clip
