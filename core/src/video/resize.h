// Choosing the display mode to switch to when the viewer wants the remote
// desktop to fit its window. Stateless.
#pragma once

#include "platform/platform.h"

#include <optional>
#include <vector>

namespace vxr::core::resize {

using platform::DisplayMode;

// The largest mode (width × height, a mode off the display's aspect ratio by
// 5 % or more counting 0.6 of its area) that fits both the window and the
// native size and is at least 800×600; later modes win ties. None when the
// window already holds the native size or no mode qualifies.
std::optional<DisplayMode> choose_mode(const std::vector<DisplayMode>& modes, uint32_t window_width,
                                       uint32_t window_height, uint32_t native_width,
                                       uint32_t native_height);

}  // namespace vxr::core::resize
