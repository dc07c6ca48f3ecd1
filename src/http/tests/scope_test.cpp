/*
 * Checks which URLs the scope accepts, first with the production bases and then with an override.
 * Both tests build a scope with http_scope and question it through in_scope, so the parsing of
 * bases and of URLs is exercised together. No request is sent.
 */
#include "http/scope.h"

#include <gtest/gtest.h>

namespace vxr::app {
namespace {

// The accepted cases vary only in what the parser evens out, such as the host's case or an
// explicit :443. The refused ones mostly differ from a base in one part; a host that merely begins
// with the production host fails because hosts are compared whole.
TEST(HttpScope, ProductionBases) {
  const auto scope = http_scope(std::nullopt);
  struct Case {
    std::string url;
    bool in;
  } cases[] = {
      {"https://remote.vexlin.example/api/auth/login", true},
      {"https://REMOTE.vexlin.example/api/x", true},
      {"https://remote.vexlin.example:443/api/x", true},
      {"https://fallback.vexlin.example/remote/api/devices", true},
      {"https://remote.vexlin.example/api", false},
      {"https://remote.vexlin.example/apix/y", false},
      {"https://remote.vexlin.example/download/latest.json", false},
      {"https://remote.vexlin.example/api/../download/latest.json", false},
      {"https://remote.vexlin.example/api/%2e%2e/download", false},
      {"http://remote.vexlin.example/api/x", false},
      {"https://remote.vexlin.example:8443/api/x", false},
      {"https://evil.example/api/x", false},
      {"https://remote.vexlin.example.evil.example/api/x", false},
      {"https://user@remote.vexlin.example/api/x", false},
      {"https://fallback.vexlin.example/api/x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(in_scope(scope, c.url), c.in);
  }
}

TEST(HttpScope, DemoOverride) {
  // The second base ends in a slash, which is trimmed when the value is read and put back for the
  // prefix comparison.
  auto two = http_scope(std::string("http://127.0.0.1:4100/api;http://127.0.0.1:4200/remote/api/"));
  ASSERT_EQ(two.bases.size(), 2u);
  EXPECT_TRUE(in_scope(two, "http://127.0.0.1:4100/api/auth/login"));
  EXPECT_TRUE(in_scope(two, "http://127.0.0.1:4200/remote/api/x"));
  EXPECT_FALSE(in_scope(two, "http://127.0.0.1:4100/download/latest.json"));
  // An override replaces the production bases and does not add to them.
  EXPECT_FALSE(in_scope(two, "https://remote.vexlin.example/api/x"));
  // Plain http anywhere but loopback, or junk, falls back to production.
  for (std::string bad : {"http://10.0.0.1:80/api", "ftp://127.0.0.1/api", "", "a;b;c"}) {
    SCOPED_TRACE(bad);
    // The whole lists are compared, so a partly accepted override would fail too. The value a;b;c
    // already fails at its first base, which has no scheme.
    EXPECT_EQ(http_scope(bad).bases, http_scope(std::nullopt).bases);
  }
}

}  // namespace
}  // namespace vxr::app
