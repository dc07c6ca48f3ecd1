/*
 * Passes what the peer connection reports on to the rest of the session: channels into a queue,
 * local candidates as JSON into the signalling, state changes into key releases and closing notes.
 * Keyframe requests go to the control block stored last, so set_pump must be called again whenever
 * the pump is replaced.
 */
#include "session/handler.h"

#include "log/log.h"
#include "session/input.h"

namespace vxr::core::session {

namespace log = vxr::core::log;

Handler::Handler(SharedPtr shared, runtime::Sender<std::shared_ptr<webrtc::DataChannel>> channels)
    : shared_(std::move(shared)), channels_(std::move(channels)) {}

void Handler::set_pump(std::shared_ptr<pump::PumpCtl> ctl) { ctl_ = std::move(ctl); }

void Handler::on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) {
  // A channel that arrives after the loop has ended is simply dropped.
  channels_.send(std::move(channel));
}

void Handler::on_ice_candidate(webrtc::IceCandidate candidate) {
  // WebRTC marks the end of gathering with an empty candidate, which is not forwarded.
  if (candidate.candidate.empty()) return;
  json::Value value = {{"candidate",
                        {{"candidate", candidate.candidate},
                         {"sdpMid", shared_->mid},
                         {"sdpMLineIndex", 0}}}};
  // While the list exists candidates collect in it; once it is reset they go straight out.
  if (shared_->pending_candidates) {
    shared_->pending_candidates->push_back(std::move(value));
    return;
  }
  shared_->send_signal(std::move(value));
}

void Handler::on_connection_state(webrtc::ConnectionState state) {
  log::info(kLogTarget, "sesja {}: stan WebRTC {}", shared_->session, webrtc::state_name(state));
  // A connection that is no longer through may never bring the ups.
  if (state == webrtc::ConnectionState::Disconnected || state == webrtc::ConnectionState::Failed ||
      state == webrtc::ConnectionState::Closed) {
    // Disconnected releases held input too but notes no close, so the session can outlive it.
    release_held(shared_->input, *shared_->platform, shared_->display);
  }
  if (state == webrtc::ConnectionState::Failed) {
    log::warn(kLogTarget, "sesja {}: polaczenie WebRTC nieudane (ICE/DTLS)", shared_->session);
    shared_->note_closed("failed");
  } else if (state == webrtc::ConnectionState::Closed) {
    shared_->note_closed("closed");
  }
}

void Handler::on_keyframe_request() {
  // Before the first set_pump there is no control block, and the request is ignored.
  if (ctl_) ctl_->request_keyframe();
}

}  // namespace vxr::core::session
