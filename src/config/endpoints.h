// The servers and addresses this build talks to, in one place. The names
// live under a reserved test domain until the production hosts are fixed;
// tests point an instance elsewhere through its settings, never through
// these.
#pragma once

#include <string_view>

namespace vxr::app::endpoints {

// The signalling server every fresh installation registers with.
inline constexpr std::string_view kPrimarySignalHost = "remote.vexlin.example";
inline constexpr std::string_view kPrimarySignalUrl = "wss://remote.vexlin.example/ws";
// Tried when only it can be reached; an older default of the settings.
inline constexpr std::string_view kFallbackSignalHost = "fallback.vexlin.example";
inline constexpr std::string_view kFallbackSignalUrl = "wss://fallback.vexlin.example/remote/ws";

// The product web site (https) and the support mailbox.
inline constexpr std::string_view kSiteHost = "vexlin.example";
inline constexpr std::string_view kSupportAddress = "support@vexlin.example";

// Shown where no device name is known.
inline constexpr std::string_view kProductName = "Vexlin Remote";

}  // namespace vxr::app::endpoints
