// What the X server lets this process do, for the settings page: capture the
// screen and inject input. X11 has no permission prompts; a capability is
// there when it works.
//
// Opens its own short-lived connection; any thread, blocking (a few round
// trips).
#pragma once

#include <string>

namespace vxr::core::platform_x11 {

struct Access {
  bool screen_recording = false;  // a one-pixel capture of the root window works
  bool accessibility = false;     // the XTest extension is there to inject input
};

// `display` empty means $DISPLAY. No display: both false.
Access probe_access(const std::string& display = "");

}  // namespace vxr::core::platform_x11
