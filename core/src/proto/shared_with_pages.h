// What the native side and the viewer page must agree on. The page build
// reads these values from this file (web/shared.mjs), so each stays on one
// line in the form below.
#pragma once

#include <cstddef>
#include <string_view>

namespace vxr::core::proto {

// The size limit of one data-channel message of a session, in either
// direction. The host's WebRTC stack carries no larger message, so every
// sender checks against it before handing a message over, the host's answer
// announces it as the channels' largest message, and a summary or a file
// offer that would not fit is cut or refused.
inline constexpr std::size_t kMaxChannelMessage = 65'536;

// The STUN server the host gathers its candidates with, and the viewer too.
inline constexpr std::string_view kStunUrl = "stun:stun.l.google.com:19302";

}  // namespace vxr::core::proto
