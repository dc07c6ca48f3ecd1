// The displays as a session describes them to its viewer.
#pragma once

#include "platform/platform.h"
#include "session/host_services.h"
#include "proto/host_msg.h"

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vxr::core::session {

// Selected display meaning all displays at once.
inline constexpr int32_t kAllDisplays = -1;

// Size of display `display` (-1: the combined surface); 1920 x 1080 when the
// platform has no such screen.
std::pair<uint32_t, uint32_t> screen_size(platform::ScreenSource& screens, int32_t display);

// The "displays" message for the selected display.
proto::HostMsg displays_msg(platform::ScreenSource& screens, int32_t selected);

}  // namespace vxr::core::session
