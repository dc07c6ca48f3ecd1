// The host's own back ends for its sessions: the desktop picture (wallpaper/)
// and the diagnostics report (diag/).
#include "host/host.h"

#include "diag/diag.h"
#include "wallpaper/wallpaper.h"

#include <nlohmann/json.hpp>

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

}  // namespace vxr::core::host
