// The pages' requests on the HTTP agent: the scope, the page's own checks
// and wording, and redirects that are answers, never followed.
#include "http/http.h"

#include "release_server.h"

#include <gtest/gtest.h>

#include <future>

namespace vxr::app {
namespace {

using Route = test::ReleaseServer::Route;
using namespace std::chrono_literals;

// Turns the callback into a blocking call. The promise is shared because std::function needs a
// copyable callable, and because a callback arriving after the 60 s wait must still find it alive.
// For a refused request the future is already set when http_fetch returns.
HttpOutcome fetch(http_client::Agent& agent, const HttpScope& scope, HttpRequest req) {
  auto done = std::make_shared<std::promise<HttpOutcome>>();
  auto answer = done->get_future();
  http_fetch(agent, scope, std::move(req), [done](HttpOutcome r) { done->set_value(std::move(r)); });
  if (answer.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("test: no answer"));
  return answer.get();
}

TEST(PageHttp, ScopeChecksAndTheAnswersPagesSee) {
  auto server = test::ReleaseServer::start();
  // The target is itself in scope and has a route, so a followed redirect would show up as status
  // 200 and as a hit on /api/b.
  Route moved{302, "", "text/plain"};
  moved.headers = {{"Location", server->url("/api/b")}};
  server->set("/api/a", moved);
  server->set("/api/b", Route{200, "b"});
  // One byte over the limit, 16777217, as a body of exactly kMaxHttpBody is still accepted.
  server->set("/api/big", Route{200, std::string(kMaxHttpBody + 1, 'x')});
  server->set("/api/slow", Route{200, std::string(64 * 1024, 's'), "text/plain", Route::Mode::Stall});
  Route posted{201, "made", "application/json"};
  posted.headers = {{"X-Served-By", "Test"}};
  server->set("/api/post", posted);
  server->set("/outside", Route{200, "no"});
  // The server's own base goes in as the override, so /api/a is in scope while /outside, on the
  // same host and port, is not.
  const HttpScope scope = http_scope(server->url("/api"));
  auto agent = http_client::Agent::create();
  ASSERT_TRUE(agent) << agent.error();

  struct Case {
    const char* name;
    HttpRequest req;
    std::string want;  // "status body" or the failure text
  };
  const std::vector<Case> cases = {
      {"a redirect comes back as it is", {"GET", server->url("/api/a")}, "302 "},
      {"a POST with an empty body", {"POST", server->url("/api/post")}, "201 made"},
      {"outside the scope", {"GET", server->url("/outside")}, "url not allowed: " + server->url("/outside")},
      {"a method in lower case", {"get", server->url("/api/b")}, "bad method: get"},
      {"a header with a line break", {"GET", server->url("/api/b"), {{"X-A", "1\r\nX-B: 2"}}}, "bad header: X-A"},
      {"over 16 MiB", {"GET", server->url("/api/big")}, "response too large"},
      {"no answer within the limit", {"GET", server->url("/api/slow"), {}, "", 300}, "Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is copied here because the cases are const and http_fetch takes it over.
    auto r = fetch(**agent, scope, c.req);
    EXPECT_EQ(r ? std::to_string(r->status) + " " + r->body : r.error(), c.want);
  }
  // Counted at the server, since the error text alone would not prove that nothing was sent.
  EXPECT_EQ(server->hits("/outside"), 0);
  EXPECT_EQ(server->hits("/api/b"), 0);  // neither followed nor sent when refused

  auto r = fetch(**agent, scope, {"POST", server->url("/api/post"), {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(r) << r.error();
  // The route sets X-Served-By, but header names reach the page in lower case while values keep
  // theirs. The pair is searched for because the server may add headers of its own.
  const std::pair<std::string, std::string> served{"x-served-by", "Test"};
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), served), r->headers.end());
}

}  // namespace
}  // namespace vxr::app
