// The host's own back ends for its sessions: the desktop picture (wallpaper/)
// and the diagnostics report (diag/); and whether this desktop can be hosted.
#include "host/host.h"

#include "diag/diag.h"
#include "wallpaper/wallpaper.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace vxr::core::host {
namespace {

class SystemDesktopPicture final : public session::DesktopPicture {
 public:
  std::expected<void, std::string> hide() override { return wallpaper::hide(); }
  void restore() override { wallpaper::restore(); }
};

class SystemDiagnostics final : public session::Diagnostics {
 public:
  nlohmann::json report() override { return diag::report(); }
};

}  // namespace

std::shared_ptr<session::DesktopPicture> system_desktop_picture() {
  return std::make_shared<SystemDesktopPicture>();
}

std::shared_ptr<session::Diagnostics> system_diagnostics() {
  return std::make_shared<SystemDiagnostics>();
}

std::optional<std::string> unsupported_desktop(const char* session_type,
                                               const char* wayland_display) {
  // Either is enough: a compositor started by hand may set only the display,
  // and nothing on the X side tells XWayland from a real X server.
  const bool wayland = (session_type && std::string_view(session_type) == "wayland") ||
                       (wayland_display && *wayland_display != '\0');
  if (wayland) return "wayland";
  return std::nullopt;
}

std::optional<std::string> this_desktop_unsupported() {
  return unsupported_desktop(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace vxr::core::host
