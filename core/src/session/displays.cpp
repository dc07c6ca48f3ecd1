/*
 * Turns what the platform reports about its screens into a size and a message for the viewer, and
 * ties hiding and restoring the desktop picture to its holds. The two display functions ask the
 * source on every call and keep nothing themselves.
 */
#include "session/displays.h"

namespace vxr::core::session {

std::pair<uint32_t, uint32_t> screen_size(platform::ScreenSource& source, int32_t display) {
  if (display == kAllDisplays) {
    if (auto s = source.combined_screen()) return {s->w, s->h};
    return {1920, 1080};
  }
  auto screens = source.screens();
  if (display >= 0 && static_cast<size_t>(display) < screens.size()) {
    return {screens[display].w, screens[display].h};
  }
  return {1920, 1080};
}

proto::HostMsg displays_msg(platform::ScreenSource& source, int32_t selected) {
  proto::HostMsg::Displays d;
  d.screens = source.screens();
  // Left unset for the combined surface, as -1 would turn into 4294967295 in the cast.
  if (selected != kAllDisplays) d.active = static_cast<uint32_t>(selected);
  d.all = selected == kAllDisplays;
  d.all_supported = source.combined_screen().has_value();
  return {d};
}

// DesktopPicture (host_services.h): the picture is one key of its holds.
std::expected<void, std::string> DesktopPicture::acquire() {
  return holds_.join(0, [this] { return hide(); });
}

void DesktopPicture::release() {
  holds_.leave(0, [this] { restore(); });
}

}  // namespace vxr::core::session
