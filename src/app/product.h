// The built-in application configuration: product identity, version, the
// main window, the content-security policy of the pages, the server and site
// names, and the updater's manifest addresses. Constants only; nothing of it
// is read from disk.
#pragma once

#include "config/endpoints.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::app {

inline constexpr std::string_view kProductName = "Vexlin Remote";
inline constexpr std::string_view kIdentifier = "app.vexlin.remote";
inline constexpr std::string_view kPackageName = "vexlin-remote";
inline constexpr std::string_view kBrand = "Orvane";
inline constexpr std::string_view kTestTitle = "Orvane (TEST)";

// The application's version; defined in the one generated source file.
extern const std::string_view kAppVersion;

// The two web hosts that serve signalling, the account service and the
// release manifests. Reserved test domains until the product has its own.
inline constexpr std::string_view kPrimaryHost = endpoints::kPrimarySignalHost;
inline constexpr std::string_view kSecondHost = endpoints::kFallbackSignalHost;

inline constexpr std::string_view kPrimarySignalUrl = endpoints::kPrimarySignalUrl;
inline constexpr std::string_view kFallbackSignalUrl = endpoints::kFallbackSignalUrl;
inline constexpr std::string_view kPrimaryApiBase = "https://remote.vexlin.example/api";
inline constexpr std::string_view kFallbackApiBase = "https://fallback.vexlin.example/remote/api";
inline constexpr std::array<std::string_view, 2> kUpdateEndpoints = {
    "https://remote.vexlin.example/download/latest.json",
    "https://fallback.vexlin.example/remote/download/latest.json"};

// The updater's minisign public key (the base64 text of its key file): a
// build setting (VXR_UPDATER_PUBLIC_KEY), written into the version file.
extern const std::string_view kUpdaterPublicKey;

// The scheme and origin the pages are served from.
inline constexpr std::string_view kScheme = "vxr";
inline constexpr std::string_view kOrigin = "vxr://localhost";

// One window as the shell builds it.
struct WindowSpec {
  std::string label;
  std::string page;  // path and query on kOrigin, e.g. "/index.html"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool focus = true;
  bool visible = true;
  // False: the page runs at full rate while its window is hidden, minimised
  // or covered (the web view's default slows a page nobody sees).
  bool background_throttling = true;
};

// The one window the configuration creates at start.
WindowSpec main_window_spec();

// The policy as "directive sources; ..." text: production, with the given
// script digests added to script-src. connect-src admits the built-in
// servers and the origin of `signal_url`, the signalling server of the
// settings (a user's own server is reached from the viewer pages as much as
// the built-in ones). A test instance also admits WebSockets to any loopback
// port (as the development policy does), so the pages can reach the
// loopback signalling server. frame-ancestors is left out: it has no effect
// in a meta element, where this text goes.
std::string content_security_policy(const std::vector<std::string>& script_digests,
                                    bool test_instance, std::string_view signal_url = {});

// The origin of a ws:// or wss:// URL as a policy source: the scheme as
// written (in lower case), the host in lower case and the port when one is
// given ("wss://signal.example.org:8443"). None for any other URL and for a
// host a source cannot name exactly (an IPv6 literal, or anything but ASCII
// letters, digits, "." and "-"), so no text of the settings ever reaches the
// policy as anything but one host.
std::optional<std::string> websocket_origin(std::string_view url);

}  // namespace vxr::app
