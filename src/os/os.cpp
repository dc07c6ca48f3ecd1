/*
 * Answers the settings page's questions about the system and opens folders, web pages and mail
 * through one external tool. `open_logs` and `open_page` work out a target and hand it to
 * `open_with_system`, which starts the tool named by `opener_path`. VXR_DATA_DIR, when set, moves
 * the log folder and lets the tool be replaced.
 */
#include "os/os.h"

#include "config/endpoints.h"
#include "log/logfile.h"
#include "platform/x11/platform_x11.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace vxr::app::os {

core::json::Ordered os_permissions() {
  const auto access = core::platform_x11::probe_access();
  core::json::Ordered o = core::json::Ordered::object();
  o["screen_recording"] = access.screen_recording;
  o["accessibility"] = access.accessibility;
  return o;
}

std::expected<void, std::string> open_os_settings(std::string_view kind) {
  if (kind == "accessibility" || kind == "screen_recording") return {};
  return std::unexpected("nieznane uprawnienie");
}

std::filesystem::path log_dir() {
  if (const char* dir = std::getenv("VXR_DATA_DIR")) return std::filesystem::path(dir) / "logs";
  return core::logfile::default_log_dir();
}

std::expected<void, std::string> open_logs() {
  const auto dir = log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return open_with_system(dir.string());
}

std::expected<std::string, std::string> page_address(std::string_view page, std::string_view lang,
                                                     std::string_view version) {
  const std::string site = "https://" + std::string(endpoints::kSiteHost) + "/";
  // The match is exact: "pl" gives "pl/", while "PL", "en" and an empty text give no folder.
  const std::string prefix = (lang == "pl" || lang == "uk" || lang == "de") ? std::string(lang) + "/" : "";
  if (page == "trust") return site + prefix + "trust/";
  if (page == "privacy") return site + prefix + "privacy/";
  if (page == "status") return site + "status/";
  if (page == "support") {
    return "mailto:" + std::string(endpoints::kSupportAddress) + "?subject=Orvane%20" + std::string(version);
  }
  return std::unexpected("nieznana strona");
}

std::expected<void, std::string> open_page(std::string_view page, std::string_view lang,
                                           std::string_view version) {
  auto address = page_address(page, lang, version);
  // An unknown page ends here, before anything is started.
  if (!address) return std::unexpected(address.error());
  return open_with_system(*address);
}

std::string opener_path() {
  if (std::getenv("VXR_DATA_DIR")) {
    const char* own = std::getenv("VXR_DEMO_OPENER");
    // `posix_spawn` does not search PATH, so a relative name would depend on the current
    // directory; such a value is passed over for the default.
    if (own && own[0] == '/') return own;
  }
  return "/usr/bin/xdg-open";
}

std::expected<void, std::string> open_with_system(const std::string& target) {
  // argv wants writable `char*`, hence the local copies. The target is a single argv element, so
  // spaces and shell characters in it stay plain text.
  std::string tool = opener_path();
  std::string arg = target;
  char* argv[] = {tool.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports a tool that cannot be found or started.
  if (int err = ::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ); err != 0) {
    return std::unexpected(std::string(std::strerror(err)));
  }
  // Nobody waits for the opener, but it must not stay behind as a zombie.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait with EINTR; giving up then would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vxr::app::os
