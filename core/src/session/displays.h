// The displays as a session describes them to its viewer, and the two
// process-wide registers that let several sessions share one host: the
// desktop picture stays hidden while any session wants it hidden, and a
// display whose mode sessions changed gets its mode back only when the last
// of them lets go.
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

// ---- desktop picture -----------------------------------------------------------
// Blocking (the picture's back end waits for the main thread): call on the
// blocking pool. The register's lock is held around the back end's call, so
// hides and restores never overlap. Sessions of one host share one picture.

// The first holder hides the picture; a failure counts nothing and returns its text.
std::expected<void, std::string> wallpaper_acquire(const std::shared_ptr<DesktopPicture>& picture);
// The last holder restores it; without a hold nothing happens.
void wallpaper_release(const std::shared_ptr<DesktopPicture>& picture);

// ---- display modes -------------------------------------------------------------
// A session that changed `display` holds it once; it calls mode_hold after
// its first successful change and mode_release when it gives the display back.

void mode_hold(const std::shared_ptr<platform::DisplayModes>& modes, uint32_t display);
// Restores the display's mode when this was the last hold; true when it did.
bool mode_release(const std::shared_ptr<platform::DisplayModes>& modes, uint32_t display);

// Whether any session of this process still holds a hidden desktop picture
// or a changed display mode: the process waits for these to be given back
// before it exits.
bool desktop_changes_held();

}  // namespace vxr::core::session
