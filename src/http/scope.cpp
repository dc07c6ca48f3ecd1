/*
 * Decides whether a URL may be requested, by comparing its parsed parts with those of the allowed
 * bases. http_scope builds the list of bases from an override or the built-in pair. in_scope puts
 * the URL and the bases through the same libcurl parser, so both sides are normalised alike before
 * they are compared. Nothing is kept between calls.
 */
#include "http/scope.h"

#include "app/product.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace vxr::app {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* s) const { curl_free(s); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

struct UrlParts {
  std::string scheme, host, port, path;
  bool has_user = false;
};

std::optional<UrlParts> parse_url(std::string_view text) {
  CurlUrl u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocates the string it hands out; `owned` frees it after the copy is made. Escapes
  // are left undecoded, so escaped_separator can still find them in the path.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlStrFree> owned(out);
    return std::string(out);
  };
  UrlParts p;
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // The scheme's default port is filled in, so an https URL without a port and one with :443 both
  // give 443 and compare equal.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = part(CURLUPART_PATH, 0);
  if (!scheme || !host || !port || !path) return std::nullopt;
  p.scheme = *scheme;
  p.host = *host;
  p.port = *port;
  p.path = *path;
  p.has_user = part(CURLUPART_USER, 0).has_value() || part(CURLUPART_PASSWORD, 0).has_value();
  std::transform(p.host.begin(), p.host.end(), p.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return p;
}

bool usable_override(std::string_view base) {
  auto p = parse_url(base);
  if (!p || p->has_user) return false;
  if (p->scheme == "https") return true;
  return p->scheme == "http" && p->host == "127.0.0.1";
}

}  // namespace

HttpScope http_scope(const std::optional<std::string>& demo_bases) {
  if (demo_bases) {
    HttpScope s;
    std::string_view rest = *demo_bases;
    while (!rest.empty() && s.bases.size() < 2) {
      const auto cut = rest.find(';');
      std::string base(rest.substr(0, cut));
      while (!base.empty() && base.back() == '/') base.pop_back();
      // One unusable base discards the whole override. The inner call has no override, so it goes
      // straight to the production pair.
      if (!usable_override(base)) return http_scope(std::nullopt);
      s.bases.push_back(std::move(base));
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
    // With three usable bases the loop stops at two and the third stays in `rest`, so the whole
    // value is dropped, not cut short.
    if (!s.bases.empty() && rest.empty()) return s;
  }
  return HttpScope{{std::string(kPrimaryApiBase), std::string(kFallbackApiBase)}};
}

// Escaped dots, slashes and backslashes could be turned back into path steps
// by a server; such paths are never in scope.
static bool escaped_separator(std::string path) {
  // Works on the by-value copy, so %2E and %2e are both found and the caller's path keeps its
  // case.
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return path.find("%2e") != std::string::npos || path.find("%2f") != std::string::npos ||
         path.find("%5c") != std::string::npos || path.find('\\') != std::string::npos;
}

bool in_scope(const HttpScope& scope, std::string_view url) {
  auto target = parse_url(url);
  if (!target || target->has_user || escaped_separator(target->path)) return false;
  for (const auto& base : scope.bases) {
    auto b = parse_url(base);
    if (!b) continue;
    std::string prefix = b->path;
    // The closing slash makes the match end at a whole path step: /api becomes /api/, which /api/x
    // starts with, but /apix/y and /api itself do not.
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (target->scheme == b->scheme && target->host == b->host && target->port == b->port &&
        target->path.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace vxr::app
