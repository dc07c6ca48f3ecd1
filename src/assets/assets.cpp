/*
 * Turns a request path into a finished response by binary search over a table that must be sorted
 * by key. `serve` drives the rest: `resolve_key` settles on a key, `find_asset` fetches its entry,
 * `decompress` unpacks it, `mime_type` looks at the unpacked bytes, and HTML then passes through
 * `with_policy`. No state is kept between calls, and failures come back as the error text of
 * `std::expected`.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vxr::app {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as it is: "%6D" gives 6 * 16 + 13 = 109, "m", while
// "%4" and "%zz" pass through unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Only `s` is lowered, so `suffix` must already be lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::string resolve_key(const AssetTable& table, std::string_view url_path) {
  // The cut comes before decoding, so an encoded "%3F" stays part of the path instead of starting
  // a query.
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string path = percent_decode(url_path);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  if (path == "/") path = "/index.html";
  // "/docs/" arrives here as "/docs" and is tried as "/docs", "/docs.html" and "/docs/index.html";
  // the first one in the table wins.
  for (const auto& candidate : {path, path + ".html", path + "/index.html"}) {
    if (find_asset(table, candidate)) return candidate;
  }
  return "/index.html";
}

std::string mime_type(std::string_view key, std::string_view content) {
  if (content.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  // The explicit length is needed because the signature starts with a zero byte, which would end a
  // plain C string at once.
  if (content.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  const std::pair<std::string_view, std::string_view> by_ext[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".png", "image/png"},      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"}, {".json", "application/json"}};
  for (const auto& [ext, mime] : by_ext) {
    if (ends_with_ci(key, ext)) return std::string(mime);
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // In: the room in `out`. Out: the bytes written, so a stream shorter than the entry claims is
  // caught by the comparison below.
  size_t decoded = entry.size;
  const auto result = BrotliDecoderDecompress(entry.stored.size(), entry.stored.data(), &decoded,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
    return std::unexpected("damaged asset " + std::string(entry.key));
  }
  return out;
}

std::string with_policy(std::string html, std::string_view policy) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  for (char c : policy) meta += c == '"' ? std::string("&quot;") : std::string(1, c);
  meta += "\">";
  size_t at = 0;
  // The lowered copy has the same length as the page, so an offset found in it is valid in `html`,
  // whose own letter case is kept.
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto head = lower.find("<head"); head != std::string::npos) {
    if (auto close = lower.find('>', head); close != std::string::npos) at = close + 1;
  }
  html.insert(at, meta);
  return html;
}

std::expected<Response, std::string> serve(const AssetTable& table, std::string_view url_path,
                                           std::string_view policy) {
  Response r;
  r.key = resolve_key(table, url_path);
  const AssetEntry* entry = find_asset(table, r.key);
  // `resolve_key` returns its last fallback without looking it up, so a table without
  // "/index.html" ends here.
  if (!entry) return std::unexpected("no page " + r.key);
  auto body = decompress(*entry);
  if (!body) return std::unexpected(body.error());
  // This must come before the body is moved from on the next line.
  r.mime = mime_type(r.key, *body);
  r.body = r.key.ends_with(".html") ? with_policy(std::move(*body), policy) : std::move(*body);
  return r;
}

}  // namespace vxr::app
