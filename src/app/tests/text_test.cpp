#include "app/text.h"

#include <gtest/gtest.h>

namespace vxr::app {
namespace {

TEST(SanitizeLabel, KeepsAsciiLettersDigitsDashUnderscoreInOrder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"sesja.żółw-1", "sesjaw-1"},
      {"a b/c?d#e", "abcde"},
      {"", ""},
      {"\xC5\xBC\xFF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_label(c.in), c.out);
  }
}

TEST(PercentEncode, EncodesEveryByteButUnreservedOnes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},  {"a/b", "a%2Fb"},     {"\xC5\xBC", "%C5%BC"}, {"~", "%7E"},
      {"A-z.0_9", "A-z.0_9"}, {"&=?#", "%26%3D%3F%23"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode(c.in), c.out);
  }
}

TEST(TruncateChars, CountsScalarValuesNotBytes) {
  EXPECT_EQ(truncate_chars("\xC5\xBC\xC3\xB3\xC5\x82", 2), "\xC5\xBC\xC3\xB3");  // 2 letters, 4 bytes
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
  // A stray byte counts as one character and never swallows what follows.
  EXPECT_EQ(truncate_chars("\xC5" "ab", 2), "\xC5" "a");
  EXPECT_EQ(truncate_chars("\xE2\x82", 1), "\xE2");
  std::string long_text(600, 'x');
  EXPECT_EQ(truncate_chars(long_text, 500).size(), 500u);
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\xC5\xBC";
  EXPECT_EQ(truncate_chars(wide, 500), wide);
}

}  // namespace
}  // namespace vxr::app
