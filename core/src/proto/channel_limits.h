// The size limit of one data-channel message of a session, in either
// direction. The host's WebRTC stack carries no larger message, so every
// sender checks against it before handing a message over, the host's answer
// announces it as the channels' largest message, and a summary or a file
// offer that would not fit is cut or refused.
#pragma once

#include <cstddef>

namespace vxr::core::proto {

inline constexpr std::size_t kMaxChannelMessage = 65'536;

}  // namespace vxr::core::proto
