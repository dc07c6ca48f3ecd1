/*
 * Describes the main window and assembles the pages' content-security policy.
 * content_security_policy joins fixed directives with the caller's script digests and the origin
 * that websocket_origin takes from the signalling URL; a URL without a usable origin adds nothing.
 * Results depend only on arguments and constants.
 */
#include "app/product.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vxr::app {

WindowSpec main_window_spec() {
  WindowSpec w;
  w.label = "main";
  w.page = "/index.html";
  w.title = std::string(kBrand);
  w.width = 920;
  w.height = 640;
  w.min_width = 720;
  w.min_height = 520;
  return w;
}

std::optional<std::string> websocket_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string scheme(parsed->scheme());
  // Schemes are case-insensitive, so "WSS" has to pass the comparison below.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "ws" && scheme != "wss") return std::nullopt;
  const auto type = parsed->host_type();
  if (type != boost::urls::host_type::name && type != boost::urls::host_type::ipv4) return std::nullopt;
  // The encoded host: a reg-name may hold sub-delimiters (";", ",", "*")
  // and escapes, which a policy would read as syntax.
  std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '-') return std::nullopt;
    c = static_cast<char>(std::tolower(u));
  }
  std::string origin = scheme + "://" + host;
  if (parsed->has_port() && !parsed->port().empty()) {
    if (parsed->port_number() == 0) return std::nullopt;  // port 0, or beyond 65535
    origin += ":" + std::to_string(parsed->port_number());
  }
  return origin;
}

std::string content_security_policy(const std::vector<std::string>& script_digests,
                                    bool test_instance, std::string_view signal_url) {
  std::string script_src = "'self'";
  // Digests go in as given, so each must already be a complete source expression with its single
  // quotes.
  for (const auto& d : script_digests) script_src += " " + d;
  std::string connect = fmt::format(
      "'self' ipc: http://ipc.localhost wss://{} https://{}/api/ wss://{} https://{}/remote/api/",
      kPrimaryHost, kPrimaryHost, kSecondHost, kSecondHost);
  if (auto own = websocket_origin(signal_url); own && (connect + " ").find(" " + *own + " ") == std::string::npos) {
    connect += " " + *own;
  }
  if (test_instance) connect += " ws://127.0.0.1:*";
  // base-uri and form-action do not fall back to default-src, so they have to be listed
  // themselves.
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", script_src},
      {"style-src", "'self'"},
      {"font-src", "'self'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"connect-src", connect},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}", name, sources);
  }
  return out;
}

}  // namespace vxr::app
