/*
 * Checks path resolution, MIME types, policy placement and decompression on a small table built in
 * memory, then checks the table compiled into the program. `Fixture` compresses its files with
 * `brotli` and exposes them as an `AssetTable`, the same shape the real table has. The last test
 * uses `embedded_assets` instead and recomputes each script digest from the decompressed bytes.
 */
#include "assets/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace vxr::app {
namespace {

// `n` goes in as the capacity and comes back as the compressed length, which the final resize cuts
// the buffer to.
std::vector<unsigned char> brotli(const std::string& s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// A small table of pages, scripts and a PNG.
struct Fixture {
  // Must stay sorted by key, because `find_asset` searches by halves; a file added out of order
  // could make lookups of other keys fail too.
  std::vector<std::pair<std::string, std::string>> files = {
      {"/accept.html", "<!doctype html><HTML><Head><title>a</title></head></html>"},
      {"/assets/main.js", "export const x = 1;"},
      {"/assets/ui.css", "body{}"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/index.html", "<html><head></head><body>main</body></html>"},
      {"/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest"},
      {"/mod.wasm", std::string("\0asm\1\0\0\0", 8)},
      {"/viewer.html", "<html><head></head></html>"},
  };
  std::vector<std::vector<unsigned char>> stored;
  std::vector<AssetEntry> entries;
  AssetTable table;
  // The entries only view the strings in `files` and the buffers in `stored`, so all streams are
  // built before the first entry points at one. The fixture has to outlive its table, and a copy
  // of it would still view the original's data.
  Fixture() {
    for (const auto& f : files) stored.push_back(brotli(f.second));
    for (size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].first, stored[i], files[i].second.size()});
    table.entries = entries;
  }
};

TEST(Assets, RequestPathsAndFallbacks) {
  Fixture f;
  // The cases cover each way to a key: an exact hit, ".html" added ("/viewer"), "/index.html"
  // added ("/docs"), and the last fallback. "/Assets/main.js" lands there because keys match by
  // exact case.
  struct Case {
    std::string url, key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index", "/index.html"},
      {"/viewer.html?target=1&q=auto#x", "/viewer.html"},
      {"/viewer?target=1", "/viewer.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs", "/docs/index.html"},
      {"/assets/main.js", "/assets/main.js"},
      {"/assets/%6Dain.js", "/assets/main.js"},
      {"/Assets/main.js", "/index.html"},
      {"/nothing/here", "/index.html"},
      {"/accept.html?session=a%20b", "/accept.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(resolve_key(f.table, c.url), c.key);
  }
}

TEST(Assets, MimeTypesAndPolicyOnlyInHtml) {
  Fixture f;
  struct Case {
    std::string url, mime;
    bool policy;
  } cases[] = {
      {"/", "text/html", true},
      {"/accept.html", "text/html", true},
      {"/assets/main.js", "text/javascript", false},
      {"/assets/ui.css", "text/css", false},
      {"/logo.png", "image/png", false},
      {"/mod.wasm", "application/wasm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = serve(f.table, c.url, "default-src 'self'");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->mime, c.mime);
    // One comparison checks both directions: the meta element must be present in HTML and absent
    // from everything else.
    EXPECT_EQ(r->body.find("http-equiv=\"Content-Security-Policy\"") != std::string::npos, c.policy);
  }
  // The policy goes right after the head tag, before anything that could load a script.
  auto page = serve(f.table, "/accept.html", "script-src 'self' 'sha256-x\"y'");
  ASSERT_TRUE(page);
  // The head tag is found despite its mixed case and the page keeps its spelling. "<Head>" spans
  // offsets 21 to 26, so the element goes in at 27, with the quote inside the policy written as
  // "&quot;".
  EXPECT_EQ(page->body,
            "<!doctype html><HTML><Head><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"script-src 'self' 'sha256-x&quot;y'\"><title>a</title></head></html>");
  EXPECT_EQ(with_policy("<p>x</p>", "p"), "<meta http-equiv=\"Content-Security-Policy\" content=\"p\"><p>x</p>");
}

TEST(Assets, DamagedContentFails) {
  const unsigned char junk[] = {1, 2, 3, 4};
  AssetEntry e{"/index.html", junk, 10};
  EXPECT_FALSE(decompress(e));
}

TEST(EmbeddedAssets, EveryDigestIsTheSha256OfTheServedScript) {
  // `sodium_init` returns 1 when the library was already initialised, so only a negative value is
  // a failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto& table = embedded_assets();
  ASSERT_TRUE(find_asset(table, "/index.html"));
  std::vector<std::string> expected;
  std::string previous;
  for (const auto& e : table.entries) {
    // Strictly less, so a duplicate key fails as well as a wrong order; starting from an empty
    // string also rules out an empty key.
    EXPECT_LT(previous, std::string(e.key)) << "the table is sorted";
    previous = e.key;
    auto body = decompress(e);
    ASSERT_TRUE(body) << e.key;
    EXPECT_EQ(body->size(), e.size);
    if (!e.key.ends_with(".js")) continue;
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash covers the decompressed bytes, since those are what a browser hashes when it checks
    // a script against the policy.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body->data()), body->size());
    // The macro counts the terminating zero: 32 digest bytes become 44 characters plus one.
    char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    expected.push_back("'sha256-" + std::string(b64) + "'");
  }
  // The digests were gathered in key order, but the table lists them sorted by value. Comparing
  // whole lists then reports a missing, extra or stale digest alike.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed(table.digests.begin(), table.digests.end());
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace vxr::app
