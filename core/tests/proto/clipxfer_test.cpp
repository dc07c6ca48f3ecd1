/*
 * Checks the JSON form of blob messages and file entries in both directions, with tables of
 * literal texts. A reading case pairs a text with the value it must give, or with nullopt where it
 * must be refused; a writing case pins the exact output, member order included. Written messages
 * are also read back, which ties the two directions together. File entries are read from a parsed
 * document and written to an ordered tree, so their test parses and dumps around them.
 */
#include "proto/clipxfer.h"

#include <gtest/gtest.h>

namespace vxr::core::clipxfer {
namespace {

TEST(BinMsg, Reading) {
  struct Case {
    const char* text;
    std::optional<BinMsg> want;
    const char* error_names = nullptr;  // a failure must name this key
  };
  // Unknown members are skipped and the order is free, but a repeated known member is refused. A
  // null `offer` reads as absent. The numbers probe the 32-bit edge: id 4294967295 is read, while
  // 4294967296 and -1 are refused.
  const Case cases[] = {
      {R"({"t":"blob_abort","id":5})", BinMsg{BinMsg::BlobAbort{5}}},
      {R"({"t":"blob_abort","id":5,"extra":true})", BinMsg{BinMsg::BlobAbort{5}}},
      {R"({"id":5,"t":"blob_end","sha256":"00"})", BinMsg{BinMsg::BlobEnd{5, "00"}}},
      {R"({"t":"blob_end","id":5,"sha256":"00","offer":1})", BinMsg{BinMsg::BlobEnd{5, "00"}}},
      {R"({"t":"blob","id":1,"kind":"image"})", std::nullopt, "size"},
      {R"({"t":"blob","id":1,"kind":"image","size":10,"offer":null})",
       BinMsg{BinMsg::Blob{1, "image", 10, std::nullopt, std::nullopt}}},
      {R"({"t":"blob","id":12,"kind":"file","size":65536,"offer":7,"i":3})",
       BinMsg{BinMsg::Blob{12, "file", 65536, 7, 3}}},
      {R"({"t":"blob","id":4294967295,"kind":"x","size":1})",
       BinMsg{BinMsg::Blob{4294967295u, "x", 1, std::nullopt, std::nullopt}}},
      {R"({"t":"blob","id":-1,"kind":"file","size":1})", std::nullopt, "id"},
      {R"({"t":"blob","id":4294967296,"kind":"file","size":1})", std::nullopt, "id"},
      {R"({"t":"blob","id":1,"kind":"file","size":1.5})", std::nullopt, "size"},
      {R"({"t":"blob","id":1,"kind":1,"size":1})", std::nullopt, "kind"},
      {R"({"t":"blob","id":1,"id":2,"kind":"file","size":1})", std::nullopt, "id"},
      {R"({"t":"blob","id":1,"kind":"file","size":1,"i":4294967296})", std::nullopt, "i"},
      {R"({"t":"Blob","id":1})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"([{"t":"blob_abort","id":5}])", std::nullopt},
      {R"({"t":"blob_abort","id":5} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = BinMsg::deserialize(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Rows without a key to blame, such as an unknown `t` or text after the object, check the
      // refusal alone.
      if (c.error_names) {
        EXPECT_NE(got.error().find(c.error_names), std::string::npos) << got.error();
      }
    }
  }
}

TEST(BinMsg, Writing) {
  struct Case {
    BinMsg msg;
    const char* want;
  };
  // An absent `offer` or `i` is left out, not written as null. 18446744073709551615 is the largest
  // 64-bit value and would lose digits if it passed through a double.
  const Case cases[] = {
      {{BinMsg::Blob{12, "file", 65536, 7, 3}},
       R"({"t":"blob","id":12,"kind":"file","size":65536,"offer":7,"i":3})"},
      {{BinMsg::Blob{1, "image", 18446744073709551615u, std::nullopt, std::nullopt}},
       R"({"t":"blob","id":1,"kind":"image","size":18446744073709551615})"},
      {{BinMsg::BlobEnd{1, std::string(64, 'a')}},
       R"({"t":"blob_end","id":1,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {{BinMsg::BlobAbort{4294967295u}}, R"({"t":"blob_abort","id":4294967295})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.msg.to_json(), c.want);
    EXPECT_EQ(BinMsg::deserialize(c.msg.to_json()), c.msg);
  }
}

TEST(FileEntry, ReadingAndWriting) {
  struct Case {
    const char* text;
    std::optional<FileEntry> want;
  };
  // `i` and `path` are required, while `size` and `dir` fall back to 0 and false. The fallback
  // covers absence only: an explicit null size is refused.
  const Case cases[] = {
      {R"({"i":0,"path":"a/b.txt"})", FileEntry{0, "a/b.txt", 0, false}},
      {R"({"dir":true,"path":"a","i":2,"size":0,"z":{}})", FileEntry{2, "a", 0, true}},
      {R"({"path":"a"})", std::nullopt},
      {R"({"i":0})", std::nullopt},
      {R"({"i":0,"path":"a","size":null})", std::nullopt},
      {R"({"i":0,"path":"a","path":"b"})", std::nullopt},
      {R"({"i":0,"path":"a","size":-1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc);
    auto got = FileEntry::deserialize(*doc);
    // Stops the test on a mismatch, so `*got` below is read only when there is a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  json::Ordered written = FileEntry{3, "x\"y", 7, false};
  // Writing has no such defaults: `dir` appears even when false.
  EXPECT_EQ(json::dump(written), R"({"i":3,"path":"x\"y","size":7,"dir":false})");
}

}  // namespace
}  // namespace vxr::core::clipxfer
