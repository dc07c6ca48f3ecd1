/*
 * Narrows incoming RTCP to key-frame requests and links such requests to the pump. The forwarder
 * keeps one first-in, first-out queue per direction; the handle calls fill them and the poll calls
 * drain them, giving nothing when empty. Writes and reads without RTCP pass through unchanged.
 */
#include "video/keyframe.h"

namespace vxr::core::keyframe {
namespace {

class PumpRequests final : public KeyframeRequests {
 public:
  explicit PumpRequests(std::shared_ptr<pump::PumpCtl> ctl) : ctl_(std::move(ctl)) {}
  void request_keyframe() override { ctl_->request_keyframe(); }

 private:
  std::shared_ptr<pump::PumpCtl> ctl_;
};

template <class T>
std::optional<T> pop(std::deque<T>& q) {
  if (q.empty()) return std::nullopt;
  T v = std::move(q.front());
  q.pop_front();
  return v;
}

}  // namespace

std::shared_ptr<KeyframeRequests> pump_requests(std::shared_ptr<pump::PumpCtl> ctl) {
  return std::make_shared<PumpRequests>(std::move(ctl));
}

void KeyframeRequestForwarder::handle_read(Message message) {
  auto* packets = std::get_if<std::vector<RtcpPacket>>(&message.payload);
  if (!packets) {
    read_queue_.push_back(std::move(message));
    return;
  }
  std::vector<RtcpPacket> kept;
  for (auto& p : *packets) {
    if (p.kind == RtcpKind::PictureLossIndication || p.kind == RtcpKind::FullIntraRequest)
      kept.push_back(std::move(p));
  }
  // A batch without a request is swallowed here, so a reader is not handed an empty one.
  if (kept.empty()) return;
  *packets = std::move(kept);
  // Marks the batch as already filtered for whoever polls it.
  message.attributes.push_back(kForwardedAttribute);
  read_queue_.push_back(std::move(message));
}

std::optional<Message> KeyframeRequestForwarder::poll_read() { return pop(read_queue_); }

void KeyframeRequestForwarder::handle_write(Message message) { write_queue_.push_back(std::move(message)); }

std::optional<Message> KeyframeRequestForwarder::poll_write() { return pop(write_queue_); }

}  // namespace vxr::core::keyframe
