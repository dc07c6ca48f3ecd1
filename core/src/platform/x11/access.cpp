/*
 * Finds each capability by trying it on a connection of its own; both answers start false, so an
 * early return reports neither.
 */
#include "platform/x11/platform_x11.h"

#include "platform/x11/xlib.h"

namespace vxr::core::platform_x11 {

Access probe_access(const std::string& display) {
  Access access;
  auto conn = x11::Connection::open(display);
  if (!conn) return access;
  Display* d = (*conn)->get();
  {
    // Without a trap, Xlib's default error handler would end the process if the server refused the
    // grab.
    x11::ErrorTrap trap(d);
    XImage* pixel = XGetImage(d, (*conn)->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    trap.sync();
    if (pixel) {
      access.screen_recording = trap.error() == 0;
      XDestroyImage(pixel);
    }
  }
  int event = 0, error = 0, major = 0, minor = 0;
  access.accessibility = XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  return access;
}

}  // namespace vxr::core::platform_x11
