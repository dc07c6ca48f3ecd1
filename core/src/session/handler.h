#pragma once

#include "runtime/queue.h"
#include "session/shared.h"
#include "video/pump.h"
#include "webrtc/webrtc.h"

#include <memory>

namespace vxr::core::session {

// The peer connection's observer: new channels go to the session loop, local
// candidates are held until the answer is out, a failed connection closes
// the session with "failed", a keyframe request reaches the pump. Called on
// the session's strand only (the stack is given the strand).
class Handler final : public webrtc::PeerObserver {
 public:
  Handler(SharedPtr shared, runtime::Sender<std::shared_ptr<webrtc::DataChannel>> channels);
  void set_pump(std::shared_ptr<pump::PumpCtl> ctl);

  void on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) override;
  void on_ice_candidate(webrtc::IceCandidate candidate) override;
  void on_connection_state(webrtc::ConnectionState state) override;
  void on_keyframe_request() override;

 private:
  SharedPtr shared_;
  runtime::Sender<std::shared_ptr<webrtc::DataChannel>> channels_;
  std::shared_ptr<pump::PumpCtl> ctl_;
};

}  // namespace vxr::core::session
