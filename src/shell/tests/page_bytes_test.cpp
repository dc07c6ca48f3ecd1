#include "shell/page_bytes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vxr::shell {
namespace {

TEST(RawTokens, OneTokenPerWindowUntilForgotten) {
  RawTokens raw;
  const auto a = raw.issue("viewer-1");
  const auto b = raw.issue("viewer-2");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(raw.issue("viewer-1"), a);
  EXPECT_EQ(raw.label_of(a), "viewer-1");
  EXPECT_EQ(raw.label_of(std::string(64, '0')), std::nullopt);
  raw.forget("viewer-1");
  EXPECT_EQ(raw.label_of(a), std::nullopt);
  EXPECT_EQ(raw.label_of(b), "viewer-2");
  EXPECT_NE(raw.issue("viewer-1"), a) << "a closed window's token never comes back";
}

// Requests run in the page's order whatever order they arrive in; one that
// cannot come is refused, and an issue starts the order afresh.
TEST(RawTokens, RequestsRunInThePagesOrder) {
  RawTokens raw;
  raw.issue("w");
  std::vector<int> ran;
  auto step = [&](int n) { return [&ran, n] { ran.push_back(n); }; };
  EXPECT_TRUE(raw.admit("w", 2, step(2)));
  EXPECT_TRUE(raw.admit("w", 1, step(1)));
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(raw.admit("w", 2, step(-2))) << "a place already taken";
  EXPECT_TRUE(raw.admit("w", 0, step(0)));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(raw.admit("w", 1, step(-1))) << "a place already past";
  EXPECT_FALSE(raw.admit("w", 3 + 65, step(-3))) << "too far ahead";
  EXPECT_TRUE(raw.admit("w", 4, step(4)));
  raw.issue("w");  // the page loaded again: what waited is dropped
  EXPECT_TRUE(raw.admit("w", 0, step(10)));
  EXPECT_TRUE(raw.admit("w", 1, step(11)));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 10, 11}));
}

// A call's result of bytes is held for its own window's page and handed out
// once; a page loaded again or a closed window fetches none.
TEST(RawTokens, ResultsAreHeldForTheirWindowOnce) {
  RawTokens raw;
  raw.park("viewer-1", 7, "seven");
  raw.park("viewer-2", 7, "other");
  EXPECT_EQ(raw.take_parked("viewer-1", 8), std::nullopt);
  EXPECT_EQ(raw.take_parked("viewer-1", 7), "seven");
  EXPECT_EQ(raw.take_parked("viewer-1", 7), std::nullopt);
  EXPECT_EQ(raw.take_parked("viewer-2", 7), "other");

  raw.park("viewer-1", 1, std::string(3, '\0'));
  raw.issue("viewer-1");  // asking for the token keeps what is held
  EXPECT_EQ(raw.take_parked("viewer-1", 1), std::string(3, '\0'));
  raw.park("viewer-1", 2, "x");
  raw.drop_parked("viewer-1");
  EXPECT_EQ(raw.take_parked("viewer-1", 2), std::nullopt);
  raw.park("viewer-1", 3, "x");
  raw.forget("viewer-1");
  EXPECT_EQ(raw.take_parked("viewer-1", 3), std::nullopt);

  // A page that never fetches holds a few at most: the oldest go first.
  for (int call = 1; call <= 20; ++call) raw.park("w", call, std::to_string(call));
  EXPECT_EQ(raw.take_parked("w", 4), std::nullopt);
  EXPECT_EQ(raw.take_parked("w", 5), "5");
  EXPECT_EQ(raw.take_parked("w", 20), "20");
}

}  // namespace
}  // namespace vxr::shell
