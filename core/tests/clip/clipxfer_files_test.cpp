#include "clip/clipxfer_files.h"

#include <gtest/gtest.h>

#include <numeric>

namespace cx = vxr::core::clipxfer;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> iota(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

}  // namespace

// Reference values: CPython's bytes hash is SipHash-1-3, and PYTHONHASHSEED=0
// makes its key all zero, as ours is.
TEST(SipHash13, MatchesReferenceValuesWhateverThePieces) {
  struct Case {
    std::vector<uint8_t> msg;
    uint64_t want;
  } cases[] = {
      {bytes("a"), 0x407448d2b89b1813ull},
      {bytes("abcdefgh"), 0x3f7b849c0b8e35eaull},
      {iota(15), 0xf30eb725bb91c9eaull},
      {iota(64), 0x75e05fd5bbc870c6ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.size());
    for (size_t split = 0; split <= c.msg.size(); ++split) {
      cx::SipHasher13 h;
      std::span<const uint8_t> all(c.msg);
      h.write(all.first(split));
      h.write(all.subspan(split));
      EXPECT_EQ(h.finish(), c.want) << "split at " << split;
    }
  }
}

TEST(ImageFingerprint, SamplesEverySeventhBlock) {
  std::vector<uint8_t> a(4, 0), b{0, 0, 0, 1};
  EXPECT_NE(cx::image_fingerprint(1, 1, a), cx::image_fingerprint(1, 1, b));
  EXPECT_NE(cx::image_fingerprint(1, 1, a), cx::image_fingerprint(2, 1, a));

  // 4,096×2 pixels: 32,768 bytes; byte 5,000 lies outside blocks 0 and 7.
  std::vector<uint8_t> big(4096 * 2 * 4, 7);
  auto changed = big;
  changed[5000] ^= 1;
  EXPECT_EQ(cx::image_fingerprint(4096, 2, big), cx::image_fingerprint(4096, 2, changed));
  changed[28'672] ^= 1;  // first byte of block 7
  EXPECT_NE(cx::image_fingerprint(4096, 2, big), cx::image_fingerprint(4096, 2, changed));

  // An empty picture contributes only its length.
  cx::SipHasher13 h;
  h.write_u64(0);
  h.write_u64(0);
  h.write_u64(0);
  EXPECT_EQ(cx::image_fingerprint(0, 0, {}), h.finish());
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(cx::hex(std::vector<uint8_t>{0x00, 0x0f, 0xa0}), "000fa0");
  EXPECT_EQ(cx::hex({}), "");
  cx::Sha256 empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  cx::Sha256 abc;
  abc.update(bytes("a"));
  abc.update(bytes("bc"));
  EXPECT_EQ(abc.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SafeRel, AcceptsOnlyNormalRelativeNames) {
  struct Case {
    std::string text;
    std::optional<fs::path> want;
  } cases[] = {
      {"a/b.txt", fs::path("a") / "b.txt"},
      {"..a", fs::path("..a")},
      {"a b/ c", fs::path("a b") / " c"},
      {"", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"C:x", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {std::string(4096, 'x'), fs::path(std::string(4096, 'x'))},
      {std::string(4097, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(cx::safe_rel(c.text), c.want);
  }
}

