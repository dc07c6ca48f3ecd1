/*
 * Turns a page's request into one for the HTTP agent, and the agent's result into what the page
 * sees. http_fetch checks the request first; a refusal goes to `done` on the calling thread, and
 * nothing reaches the agent. Otherwise the agent takes the request over, and its result is
 * translated just before `done` runs.
 */
#include "http/http.h"

#include <algorithm>

namespace vxr::app {

namespace {

std::expected<http_client::Request, std::string> client_request(const HttpScope& scope, HttpRequest req) {
  if (!in_scope(scope, req.url)) return std::unexpected("url not allowed: " + req.url);
  for (char c : req.method) {
    if (c < 'A' || c > 'Z') return std::unexpected("bad method: " + req.method);
  }
  // A line break would let one header smuggle in a second, and a colon in the name would move the
  // split between name and value.
  for (const auto& [name, value] : req.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected("bad header: " + name);
    }
  }
  http_client::Request r;
  // Has to read the method before the next line moves it away. The flag makes a POST without
  // content still go out as a request with a zero-length body.
  r.send_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  r.method = std::move(req.method);
  r.url = std::move(req.url);
  r.headers = std::move(req.headers);
  r.body = std::move(req.body);
  // Limited while still an unsigned number: 500000 becomes 120000, 300 stays 300.
  r.total_timeout = std::chrono::milliseconds(std::min(req.timeout_ms, kMaxHttpTimeoutMs));
  r.max_body = kMaxHttpBody;
  r.keep_headers = true;
  return r;
}

HttpOutcome page_outcome(http_client::Result r) {
  using Kind = http_client::Error::Kind;
  if (!r) {
    switch (r.error().kind) {
      case Kind::Unavailable: return std::unexpected(std::string("curl unavailable"));
      case Kind::NoMemory: return std::unexpected(std::string("out of memory"));
      case Kind::TooLarge: return std::unexpected(std::string("response too large"));
      case Kind::Write:
      case Kind::Transfer: return std::unexpected(r.error().text);
    }
  }
  return HttpResponse{r->status, std::move(r->headers), std::move(r->body)};
}

}  // namespace

void http_fetch(http_client::Agent& agent, const HttpScope& scope, HttpRequest req,
                std::function<void(HttpOutcome)> done) {
  auto request = client_request(scope, std::move(req));
  if (!request) {
    done(std::unexpected(std::move(request.error())));
    return;
  }
  agent.start(std::move(*request), [done = std::move(done)](http_client::Result r) { done(page_outcome(std::move(r))); });
}

}  // namespace vxr::app
