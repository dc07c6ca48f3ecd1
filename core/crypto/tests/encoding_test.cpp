#include "encoding.h"

#include "crypto.h"
#include "text.h"

#include <gtest/gtest.h>

#include <optional>

namespace vxr::crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Url, RoundTripsWithoutPadding) {
  ASSERT_TRUE(init());
  struct Case {
    std::string_view raw, encoded;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"},
                        {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd\xfc", "__79_A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(b64url_encode(bytes(c.raw)), c.encoded);
    EXPECT_EQ(b64url_decode(c.encoded).value(), bytes(c.raw));
  }
}

TEST(Base64Url, RefusesAnythingButCanonicalUnpaddedText) {
  ASSERT_TRUE(init());
  const std::string_view bad[] = {
      "Zg==",   // padding
      "Zg=",    // partial padding
      "Zh",     // non-zero trailing bits ("Zg" is canonical)
      "Zm9",    // 3 chars whose last carries stray bits
      "Z",      // a length that no byte string has
      "+_8",    // standard alphabet
      "-/8",    // standard alphabet
      "Zm 9v",  // white space
      "Zm9v\n",
      // Bytes >= 0x80, which the library alone reads as a letter.
      "AA\xC5\xBC",        // "AAż"
      "\xC5\xBC_79_A",     // "ż" in place of "_"
      "Zm9\x80",
      "Zm9\xFF",
      "__79_\xC1",
  };
  for (auto text : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(b64url_decode(text).has_value());
  }
}

TEST(Base64Standard, UsesTheStandardAlphabetWithoutPadding) {
  ASSERT_TRUE(init());
  EXPECT_EQ(b64_encode(bytes("\xfb\xff")), "+/8");
  EXPECT_EQ(b64_decode("+/8").value(), bytes("\xfb\xff"));
  EXPECT_FALSE(b64_decode("-_8").has_value());
  EXPECT_FALSE(b64_decode("+/8=").has_value());
  for (std::string_view text : {"+/\xC5\xBC", "AA\x80", "Zm9\xFF", "\xBF/8"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(b64_decode(text).has_value());
  }
}

TEST(Base64Padded, RoundTripsEveryLengthAndByte) {
  ASSERT_TRUE(init());
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> raw(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = b64_padded_encode(raw);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(b64_padded_decode(text).value(), raw);
  }
  EXPECT_EQ(b64_padded_encode(bytes("\xfb\xff\xbf")), "+/+/");
  EXPECT_EQ(b64_padded_encode(bytes("ab")), "YWI=");
}

TEST(Base64Padded, DecodesOnlyTheExactPaddedForm) {
  ASSERT_TRUE(init());
  struct Case {
    std::string text;
    std::optional<std::string> raw;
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
      {"YQ=", std::nullopt},
      // padding anywhere but the last one or two characters
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YQ=A", std::nullopt},
      {"YW=j", std::nullopt},
      {"YQ==YWJj", std::nullopt},
      {"YQ===", std::nullopt},
      // non-zero bits after the last byte ("YQ==" is canonical)
      {"YR==", std::nullopt},
      {"YWJ=", std::nullopt},
      // blanks and line breaks, at the ends too
      {"    YWJj", std::nullopt},
      {"YWJj    ", std::nullopt},
      {"YWJj\n\n\n\n", std::nullopt},
      {"\nYWJ", std::nullopt},
      {"YW\nj", std::nullopt},
      // characters outside the alphabet: the URL-safe ones, "?" (a character
      // outside Latin-1 from a page), bytes above 0x7f (which libsodium
      // alone reads as a letter), NUL
      {"YW-j", std::nullopt},
      {"YW_j", std::nullopt},
      {"YWJ-", std::nullopt},
      {"ab$c", std::nullopt},
      {"YWJ?", std::nullopt},
      {"YWJ\xc4", std::nullopt},
      {"YW\x80j", std::nullopt},
      {"\xffWJj", std::nullopt},
      {std::string("YW\0j", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto got = b64_padded_decode(c.text);
    EXPECT_EQ(got.has_value(), c.raw.has_value());
    if (got && c.raw) EXPECT_EQ(*got, bytes(*c.raw));
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \t\r\n x \v\f", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},        // no-break space, ideographic space
      {"\xC2\x85x\xE2\x80\xA8", "x"},        // next line, line separator
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},    // a BOM is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // nor is a zero-width space
      {"a b", "a b"},
      {"   ", ""},
      {"\x85x", "\x85x"},                    // a stray continuation byte stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim(c.in), c.out);
  }
}

TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(text::valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  const std::string_view bad[] = {"\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xFF", "\x80"};
  for (auto s : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(s)));
    EXPECT_FALSE(text::valid_utf8(s));
  }
}

// Each byte that begins no well-formed sequence is one U+FFFD; the rest stays.
TEST(Text, LossyUtf8ReplacesEachBadByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                // overlong: two bad bytes
      {"\xED\xA0\x80", r + r + r},        // a surrogate
      {"\xE2\x82", r + r},                // cut short at the end
      {"\xE2\x82x", r + r + "x"},          // cut short before ASCII
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const auto got = text::lossy_utf8(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(text::valid_utf8(got));
  }
}

}  // namespace
}  // namespace vxr::crypto
