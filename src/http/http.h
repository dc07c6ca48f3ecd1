// The pages' HTTP requests, made natively (libcurl) and only inside the
// scope: a URL outside it is refused before any connection is made.
// Redirects are not followed, so a response cannot lead out of the scope.
#pragma once

#include "http/scope.h"

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vxr::app {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint64_t timeout_ms = 30000;  // the whole exchange; at most 120 s
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline constexpr uint64_t kMaxHttpTimeoutMs = 120000;
inline constexpr size_t kMaxHttpBody = 16 * 1024 * 1024;

// Blocking; any thread. Failures: "url not allowed: {url}", curl's message.
std::expected<HttpResponse, std::string> http_fetch(const HttpScope& scope, const HttpRequest& req);

}  // namespace vxr::app
