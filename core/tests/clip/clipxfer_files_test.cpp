/*
 * Checks the helpers for hashing, hex text and received names against fixed values, with inputs
 * built in memory. The picture fingerprint is compared with other fingerprints and, for an empty
 * picture, with the hasher's own result. A fault in the hasher could therefore pass there unseen,
 * and the fixed values of the hash test are what would catch it.
 */
#include "clip/clipxfer_files.h"

#include <gtest/gtest.h>

#include <numeric>

namespace cx = vxr::core::clipxfer;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Counts up from 0 and would wrap after 255; the lengths used here stay at 64 or below.
std::vector<uint8_t> iota(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

}  // namespace

// Reference values: CPython's bytes hash is SipHash-1-3, and PYTHONHASHSEED=0
// makes its key all zero, as ours is.
TEST(SipHash13, MatchesReferenceValuesWhateverThePieces) {
  // SipHash takes its input in words of eight bytes. The lengths cover a tail alone (1), one full
  // word (8), a word with the longest tail of seven (15) and eight full words (64).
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
    // Both ends are included, so an empty write comes first once and last once. Splitting 8 bytes
    // at 3 makes the hasher join one word from 3 and 5 bytes.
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
  // The same bytes with another width must differ, so the dimensions are hashed along with the
  // pixels.
  EXPECT_NE(cx::image_fingerprint(1, 1, a), cx::image_fingerprint(2, 1, a));

  // 4,096×2 pixels: 32,768 bytes; byte 5,000 lies outside blocks 0 and 7.
  std::vector<uint8_t> big(4096 * 2 * 4, 7);
  auto changed = big;
  // Blocks are 4,096 bytes, as 28,672 / 4,096 = 7, so byte 5,000 is in block 1, which is not
  // sampled. Equal fingerprints therefore do not prove equal pictures.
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
  // Two updates must give the digest of "abc" as one message.
  cx::Sha256 abc;
  abc.update(bytes("a"));
  abc.update(bytes("bc"));
  EXPECT_EQ(abc.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The rules on received names, with the code each refusal gives.
TEST(SafeRel, AcceptsOnlyNormalRelativeNames) {
  const std::string name255(255, 'n');
  // Each name stays under the 255-byte limit, so the row with one more byte can fail only on the
  // total length, 17 × 240 + 16 + 1 = 4,097.
  std::string path4096;  // 17 names of 240 bytes and 16 "/"
  fs::path path4096_rel;
  for (int k = 0; k < 17; ++k) {
    path4096 += (k ? "/" : "") + std::string(240, 'p');
    path4096_rel /= std::string(240, 'p');
  }
  ASSERT_EQ(path4096.size(), 4096u);
  // Many rows sit just either side of a rule: "..a" passes while "..." fails, and U+00A0 passes
  // while U+009F fails. The row with a NUL gives its length, since the literal alone would end at
  // "a" and be accepted.
  struct Case {
    std::string text;
    std::string code;  // the refusal's code; empty: accepted as `want`
    fs::path want = {};
  } cases[] = {
      {"a/b.txt", "", fs::path("a") / "b.txt"},
      {"..a", "", fs::path("..a")},
      {"a.", "", fs::path("a.")},
      {"a b/ c", "", fs::path("a b") / " c"},
      {"~", "", fs::path("~")},
      {"~/.profile", "", fs::path("~") / ".profile"},
      {"\u00e9t\u00e9/\u00a0x", "", fs::path("\u00e9t\u00e9") / "\u00a0x"},  // no control character
      {"", "bad_path"},
      {"/a", "bad_path"},
      {"a/", "bad_path"},
      {"dir/", "bad_path"},
      {"a//b", "bad_path"},
      {"a/./b", "bad_path"},
      {"a/../b", "bad_path"},
      {"..", "bad_path"},
      {".", "bad_path"},
      {"...", "bad_path"},
      {"a/..../b", "bad_path"},
      {"C:x", "bad_path"},
      {"a\\b", "bad_path"},
      {std::string("a\0b", 3), "bad_path"},
      {"a\nb", "bad_path"},
      {"a\tb", "bad_path"},
      {"a\x1f", "bad_path"},
      {"a\x7f", "bad_path"},
      {"a\u0085b", "bad_path"},  // NEL, a C1 control
      {"a\u009f", "bad_path"},
      {name255, "", fs::path(name255)},
      {name255 + "n", "name_too_long"},
      {"d/" + name255 + "n/e", "name_too_long"},
      {std::string(10'000, 'x'), "name_too_long"},
      {path4096, "", path4096_rel},
      {path4096 + "x", "name_too_long"},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes so that a failing long name does not flood the output.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = cx::check_rel(c.text);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << cx::fault_code(got.error());
      EXPECT_EQ(*got, c.want);
      // Both functions must agree on every row; safe_rel gives no reason for a refusal, just an
      // empty result.
      EXPECT_EQ(cx::safe_rel(c.text), c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->string();
      EXPECT_EQ(cx::fault_code(got.error()), c.code);
      EXPECT_EQ(cx::safe_rel(c.text), std::nullopt);
    }
  }
}
