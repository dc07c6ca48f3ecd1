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

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    SCOPED_TRACE(n);
    const std::string bytes = all.substr(0, n);
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(decode_base64(text), bytes);
  }
  EXPECT_EQ(encode_base64("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(encode_base64("ab"), "YWI=");
}

TEST(Base64, DecodesOnlyTheExactPaddedForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"", ""},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      // not a multiple of 4, or no padding
      {"YQ", std::nullopt},
      {"YWJjY", std::nullopt},
      // padding anywhere but the last one or two characters
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YQ=A", std::nullopt},
      {"YW=j", std::nullopt},
      {"YQ==YWJj", std::nullopt},
      // blanks and line breaks, at the ends too
      {"    YWJj", std::nullopt},
      {"YWJj    ", std::nullopt},
      {"YWJj\n\n\n\n", std::nullopt},
      {"\nYWJ", std::nullopt},
      {"YW\nj", std::nullopt},
      // characters outside the alphabet: the URL-safe ones, "?" (a character
      // outside Latin-1 from a page), a byte above 0x7f, NUL
      {"YW-j", std::nullopt},
      {"YW_j", std::nullopt},
      {"YWJ-", std::nullopt},
      {"ab$c", std::nullopt},
      {"YWJ?", std::nullopt},
      {"YWJ\xc4", std::nullopt},
      {std::string("YW\0j", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace vxr::app
