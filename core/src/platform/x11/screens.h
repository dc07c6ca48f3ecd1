// The display list: the XRandR monitors of the root window, primary first,
// and the Screen records made from them.
//
// Thread contract: the functions take a Display that the caller uses from
// one thread at a time.
#pragma once

#include "platform/platform.h"
#include "platform/x11/input_model.h"

#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vxr::core::platform_x11 {

struct Monitor {
  Bounds bounds;  // root-window pixels
  std::string output_name;  // the RandR output ("eDP-1", "HDMI-2"); empty without RandR
  unsigned long output = 0;  // RROutput, 0 without RandR
  unsigned long crtc = 0;    // RRCrtc driving that output, 0 when unknown
};

// "Built-in Display" for a laptop panel (eDP, LVDS and DSI outputs),
// otherwise "Display {position + 1}".
std::string screen_name(const std::string& output_name, uint32_t position);

// The active monitors, primary first, the others in the server's order.
// Without RandR (or with no monitor) the whole root window is one monitor.
std::vector<Monitor> monitors(Display* d);

// The monitor at `index`, or the first (main) one beyond the list; none only
// when the server reports nothing at all.
std::optional<Monitor> monitor_at(Display* d, uint32_t index);

std::vector<platform::Screen> screens_of(const std::vector<Monitor>& list);

}  // namespace vxr::core::platform_x11
