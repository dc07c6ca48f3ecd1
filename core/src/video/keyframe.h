// Key-frame requests from the viewer. The WebRTC adapter either hands its
// incoming RTCP to the forwarder stage (which lets through only picture-loss
// indications and full intra requests) and calls KeyframeRequests for what
// comes out, or calls KeyframeRequests directly for each PLI/FIR it is told
// of; either way the pump's next encode is a key frame.
#pragma once

#include "video/pump.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace vxr::core::keyframe {

// What the adapter calls per picture-loss indication or full intra request.
// Thread contract: callable from any thread, never blocks.
class KeyframeRequests {
 public:
  virtual ~KeyframeRequests() = default;
  virtual void request_keyframe() = 0;
};

// Raises the pump's key-frame flag; holds one reference to the control block.
std::shared_ptr<KeyframeRequests> pump_requests(std::shared_ptr<pump::PumpCtl> ctl);

// ---- the RTCP stage --------------------------------------------------------------

enum class RtcpKind : uint8_t {
  SenderReport,
  ReceiverReport,
  PictureLossIndication,
  FullIntraRequest,
  Nack,
  RemoteBitrateEstimate,
  Other,
};

struct RtcpPacket {
  RtcpKind kind = RtcpKind::Other;
  std::vector<uint8_t> bytes;
  bool operator==(const RtcpPacket&) const = default;
};

// The attribute appended to every forwarded request (kind 2 of the stack).
inline constexpr uint32_t kForwardedAttribute = 2;

// A transport message: an RTCP compound or any other payload, with attributes.
struct Message {
  std::variant<std::vector<RtcpPacket>, std::vector<uint8_t>> payload;
  std::vector<uint32_t> attributes;
  bool operator==(const Message&) const = default;
};

// A sans-I/O stage: messages are handed in and polled out. Incoming RTCP
// keeps only its PLI and FIR packets (a compound without any is dropped);
// other incoming payloads and every outgoing message pass unchanged.
// Driven by one task at a time; no lock of its own.
class KeyframeRequestForwarder {
 public:
  void handle_read(Message message);
  std::optional<Message> poll_read();
  void handle_write(Message message);
  std::optional<Message> poll_write();

 private:
  std::deque<Message> read_queue_;
  std::deque<Message> write_queue_;
};

}  // namespace vxr::core::keyframe
