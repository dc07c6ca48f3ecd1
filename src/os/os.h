// The settings page's view of the operating system: what the host may do
// (capture, input), the system settings for it, the log folder, the product's
// web pages and the support mail. Everything the application opens (these,
// links from its pages, received folders) goes to `xdg-open` by its absolute
// path, started without a shell; it is not waited for (its outcome, e.g. no
// mail program, is not reported) but it is reaped.
//
// Plain blocking calls, any thread.
#pragma once

#include "proto/json.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vxr::app::os {

// {"screen_recording", "accessibility"}: whether a capture of the screen and
// input injection work on this display.
core::json::Ordered os_permissions();

// X11 asks for neither permission: both known kinds succeed and open
// nothing; any other kind fails with "nieznane uprawnienie".
std::expected<void, std::string> open_os_settings(std::string_view kind);

// The log folder: "logs" in VXR_DATA_DIR when that is set, else the log
// file's default folder. Created when missing (a failure is ignored), then
// opened.
std::filesystem::path log_dir();
std::expected<void, std::string> open_logs();

// The address of a product page: "trust" and "privacy" under a language
// folder for "pl", "uk" and "de", "status" without one, "support" a new mail
// whose subject names the version. Any other page fails with
// "nieznana strona".
std::expected<std::string, std::string> page_address(std::string_view page, std::string_view lang,
                                                     std::string_view version);
std::expected<void, std::string> open_page(std::string_view page, std::string_view lang,
                                           std::string_view version);

// The opener's path: /usr/bin/xdg-open, or VXR_DEMO_OPENER (an absolute
// path) in an instance with VXR_DATA_DIR.
std::string opener_path();

// Starts the opener on `target`; fails with the system's message when it
// cannot be started.
std::expected<void, std::string> open_with_system(const std::string& target);

}  // namespace vxr::app::os
