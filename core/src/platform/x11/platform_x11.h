// The Platform of X11 desktops: XRandR monitors, XShm/XDamage capture, XTest
// input with the own-window check by _NET_WM_PID, XRandR display modes, DPMS
// and screen-saver host state. The clipboard is not X's business here:
// the application hands in a platform::Clipboard (Qt's clipboard on its GUI
// thread), which clipboard() gives out with the platform's checks on top
// (checked_clipboard.h); without one it reads none and writes nothing.
//
// Thread contract: as Platform's — every operation from any thread, several
// at once. The platform keeps one X connection for queries and injection
// (behind its own mutex, which an injected event takes once) and one more per
// running capture.
#pragma once

#include "platform/platform.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxr::core::platform_x11 {

struct Options {
  // Reached one call at a time (the platform serialises them), from pool
  // threads or session tasks.
  std::shared_ptr<platform::Clipboard> clipboard;
};

// Connects to `display_name` ($DISPLAY when empty). Puts back display modes
// that an earlier run changed and could not restore (recorded in the core
// data directory). Fails with a text when the display cannot be opened or
// lacks XTest.
std::expected<std::shared_ptr<platform::Platform>, std::string> create(
    const std::string& display_name, Options options = {});

// What the X server lets this process do, for the settings page: capture the
// screen and inject input. X11 has no permission prompts; a capability is
// there when it works.
struct Access {
  bool screen_recording = false;  // a one-pixel capture of the root window works
  bool accessibility = false;     // the XTest extension is there to inject input
};

// `display` empty means $DISPLAY. No display: both false. Opens its own
// short-lived connection; any thread, blocking (a few round trips).
Access probe_access(const std::string& display = "");

}  // namespace vxr::core::platform_x11
