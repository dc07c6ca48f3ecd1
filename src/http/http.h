// The pages' HTTP requests, made natively and only inside the scope: a URL
// outside it is refused before any connection is made. Redirects are not
// followed, so a response cannot lead out of the scope.
#pragma once

#include "http/scope.h"
#include "http_client/http_client.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vxr::app {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  uint64_t timeout_ms = 30000;  // the whole exchange; at most 120 s
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline constexpr uint64_t kMaxHttpTimeoutMs = 120000;
inline constexpr size_t kMaxHttpBody = 16 * 1024 * 1024;

using HttpOutcome = std::expected<HttpResponse, std::string>;

// Runs the request on `agent`, whose thread serves only HTTP: requests that
// hang hold no thread of the blocking pool. `done` runs once, on the agent's
// thread, or at once for a request refused before it is sent. Failures:
// "url not allowed: {url}", "bad method: {m}", "bad header: {name}",
// "response too large", libcurl's text ("Timeout was reached").
void http_fetch(http_client::Agent& agent, const HttpScope& scope, HttpRequest req,
                std::function<void(HttpOutcome)> done);

}  // namespace vxr::app
