// release_notes against the fake release server.
#include "about/about.h"

#include "release_server.h"

#include <gtest/gtest.h>

namespace vxr::app::about {
namespace {

using Route = test::ReleaseServer::Route;
using namespace std::chrono_literals;

// Each case starts a server of its own, so its hit counts begin at zero. An endpoint without a
// route gets the address of a closed port instead, which stands for a host that is down.
TEST(ReleaseNotesServer, EndpointsAndAnswers) {
  struct Case {
    const char* name;
    std::optional<Route> primary;  // none: down
    std::optional<Route> fallback;
    std::string want;              // "version|notes" or "error:<part of the text>"
    int fallback_hits;
  };
  const std::vector<Case> cases = {
      {"primary down, fallback up", std::nullopt, Route{200, R"({"version":"0.1.13","notes":"Nowe"})"},
       "0.1.13|Nowe", 1},
      {"404 HTML is a syntax error, fallback not asked", Route{404, "<html>404</html>", "text/html"},
       Route{200, R"({"version":"0.1.13"})"}, "error:syntax error", 0},
      {"an error object", Route{200, R"({"error":"x"})"}, std::nullopt, "|", 0},
      {"numeric notes", Route{200, R"({"version":"0.1.13","notes":5})"}, std::nullopt, "0.1.13|", 0},
      {"not an object", Route{200, R"(["x"])"}, std::nullopt, "|", 0},
      {"both down", std::nullopt, std::nullopt, "error:", 0},
      {"silent primary, fallback up", Route{200, R"({"version":"9.9.9"})", "application/json", Route::Mode::Stall},
       Route{200, R"({"version":"0.1.14","notes":""})"}, "0.1.14|", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = test::ReleaseServer::start();
    const std::string down_fallback = test::ReleaseServer::closed_url("/remote/download/latest.json");
    std::vector<std::string> endpoints = {
        c.primary ? server->url("/download/latest.json") : test::ReleaseServer::closed_url("/download/latest.json"),
        c.fallback ? server->url("/remote/download/latest.json") : down_fallback};
    if (c.primary) server->set("/download/latest.json", *c.primary);
    if (c.fallback) server->set("/remote/download/latest.json", *c.fallback);
    // One second for each limit keeps the silent primary, which accepts the request and then
    // stalls, from holding up the run.
    auto r = release_notes(endpoints, NotesLimits{1s, 1s});
    if (c.want.starts_with("error:")) {
      ASSERT_FALSE(r);
      // Dropping the six characters of "error:" leaves the text to look for. For "both down"
      // nothing is left, and an empty text is found in any error, so the port check below carries
      // that case.
      EXPECT_NE(r.error().find(c.want.substr(6)), std::string::npos) << r.error();
      if (!c.primary && !c.fallback) {
        // The text is the fallback's failure: it names its port.
        const std::string port = down_fallback.substr(down_fallback.rfind(':') + 1, 5);
        // Five characters after the last colon may reach into the path when the port is shorter:
        // "8080/" is cut to "8080".
        EXPECT_NE(r.error().find(port.substr(0, port.find('/'))), std::string::npos) << r.error();
      }
    } else {
      ASSERT_TRUE(r) << r.error();
      // A field that is missing or of the wrong type is expected as empty text, so an answer
      // without either gives "|".
      EXPECT_EQ(r->version + "|" + r->notes, c.want);
    }
    EXPECT_EQ(server->hits("/remote/download/latest.json"), c.fallback_hits);
  }
}

}  // namespace
}  // namespace vxr::app::about
