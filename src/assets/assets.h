// The embedded page assets and how a page request becomes one of them.
//
// Every page, script, style sheet and icon is compiled into the program as a
// brotli stream (the page build writes the table). A request path is looked
// up exactly; missing paths fall back to path + ".html", path +
// "/index.html" and finally "/index.html", so every request gets a page.
// Content is decompressed for each request; nothing is cached.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vxr::app {

struct AssetEntry {
  std::string_view key;               // URL path, "/" first, exact case
  std::span<const unsigned char> stored;  // one brotli stream
  size_t size = 0;                    // bytes after decompression
};

struct AssetTable {
  std::span<const AssetEntry> entries;     // sorted by key
  std::span<const std::string_view> digests;  // CSP hash sources of the scripts, sorted
};

// The table of this build.
const AssetTable& embedded_assets();

const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The key served for a request URL path (query and fragment already cut or
// not: both are cut here), after percent-decoding and the fallbacks.
std::string resolve_key(const AssetTable& table, std::string_view url_path);

// The MIME type: by content signature for PNG and WebAssembly, else by the
// extension of the path; "application/octet-stream" for anything unknown.
std::string mime_type(std::string_view key, std::string_view content);

std::expected<std::string, std::string> decompress(const AssetEntry& entry);

// Puts the policy into an HTML page as a meta element, before anything that
// could load a script: right after "<head>" when the page has one, else at
// the very beginning.
std::string with_policy(std::string html, std::string_view policy);

struct Response {
  std::string key;
  std::string mime;
  std::string body;
};

// The whole request algorithm; HTML responses carry `policy`.
std::expected<Response, std::string> serve(const AssetTable& table, std::string_view url_path,
                                           std::string_view policy);

}  // namespace vxr::app
