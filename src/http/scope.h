// The pages' HTTP scope: the URL bases under which the native HTTP operation
// may be used. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::app {

// The HTTP scope: the URL bases under which requests are allowed (normally
// the two account-service bases).
struct HttpScope {
  std::vector<std::string> bases;
};

// The production scope, or the one of VXR_DEMO_API_BASE (one base, or two
// separated by ";") when `demo_bases` holds a usable value. Override bases
// may use plain http only on 127.0.0.1.
HttpScope http_scope(const std::optional<std::string>& demo_bases);

// Whether `url` lies under one of the scope's bases: same scheme, host and
// port, and a path below the base's path after dot segments are resolved.
// A URL that does not parse, or carries user information, is out of scope.
bool in_scope(const HttpScope& scope, std::string_view url);

}  // namespace vxr::app
