#include "encoding.h"

#include "crypto.h"
#include "text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vxr::crypto
