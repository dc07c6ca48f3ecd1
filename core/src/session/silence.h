// Keys and buttons a viewer holds are let go on the host once the viewer
// falls silent: a cut link would otherwise leave them pressed (and the
// server's auto-repeat typing) until the peer connection is given up.
// Internal to the session module.
//
// Threads: runs on the session's strand, beside the control reader.
#pragma once

#include "runtime/task.h"
#include "runtime/waker.h"
#include "session/shared.h"
#include "webrtc/webrtc.h"

#include <memory>

namespace vxr::core::session {

// Watches until the session is closed (`wake` hurries that along). The
// viewer is heard through "control" (`InputState::last_heard`) and through
// the stack (`last_inbound`: RTCP too).
runtime::Task<void> release_on_silence(SharedPtr shared, std::weak_ptr<webrtc::PeerTransport> peer,
                                       runtime::WakerPtr wake);

}  // namespace vxr::core::session
