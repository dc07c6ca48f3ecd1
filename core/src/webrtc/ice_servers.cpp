#include "webrtc/ice_servers.h"

#include <algorithm>
#include <charconv>

namespace vxr::core::webrtc {
namespace {

struct HostPort {
  std::string host;  // IPv6 literals keep their brackets
  uint16_t port;
  std::string query;  // "?transport=..." or empty
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [](char p, char c) { return p == std::tolower(static_cast<unsigned char>(c)); });
}

std::optional<HostPort> parse_host_port(std::string_view rest, uint16_t default_port) {
  HostPort out;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q));
    rest = rest.substr(0, q);
  }
  std::string_view port_text;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    size_t colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    if (colon != std::string_view::npos && port_text.empty()) return std::nullopt;
  }
  if (out.host.empty() || out.host == "[]" || out.host.find_first_of("/@ ") != std::string::npos)
    return std::nullopt;
  out.port = default_port;
  if (!port_text.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || v == 0 || v > 65535)
      return std::nullopt;
    out.port = static_cast<uint16_t>(v);
  }
  return out;
}

}  // namespace

std::string percent_encode_userinfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> stun_uri(std::string_view url) {
  if (!starts_with_nocase(url, "stun:") || starts_with_nocase(url, "stun://")) return std::nullopt;
  auto hp = parse_host_port(url.substr(5), 3478);
  if (!hp || !hp->query.empty()) return std::nullopt;
  return "stun://" + hp->host + ":" + std::to_string(hp->port);
}

std::optional<std::string> turn_uri(std::string_view url, std::string_view username,
                                    std::string_view credential) {
  bool tls = starts_with_nocase(url, "turns:");
  if (!tls && !starts_with_nocase(url, "turn:")) return std::nullopt;
  std::string_view rest = url.substr(tls ? 6 : 5);
  if (rest.starts_with("//")) return std::nullopt;
  auto hp = parse_host_port(rest, tls ? 5349 : 3478);
  if (!hp) return std::nullopt;
  if (!hp->query.empty() && !hp->query.starts_with("?transport=")) return std::nullopt;
  return std::string(tls ? "turns://" : "turn://") + percent_encode_userinfo(username) + ":" +
         percent_encode_userinfo(credential) + "@" + hp->host + ":" + std::to_string(hp->port) +
         hp->query;
}

GstIceServers gst_ice_servers(const std::vector<IceServer>& servers) {
  GstIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (starts_with_nocase(url, "stun:")) {
        auto uri = stun_uri(url);
        if (uri && !out.stun) out.stun = std::move(uri);
        else if (!uri) out.skipped.push_back(url);
      } else if (auto uri = turn_uri(url, server.username, server.credential)) {
        out.turn.push_back(std::move(*uri));
      } else {
        out.skipped.push_back(url);
      }
    }
  }
  return out;
}

namespace {

// Host (IPv6 without brackets) and protocol of a webrtcbin-form TURN URI.
struct TurnTarget {
  std::string host;
  std::string protocol;
};
std::optional<TurnTarget> turn_target(std::string_view uri) {
  const bool tls = uri.starts_with("turns://");
  if (!tls && !uri.starts_with("turn://")) return std::nullopt;
  std::string_view rest = uri.substr(tls ? 8 : 7);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  auto hp = parse_host_port(rest, 0);
  if (!hp) return std::nullopt;
  std::string host = hp->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (tls) return TurnTarget{host, "tls"};
  return TurnTarget{host, hp->query == "?transport=tcp" ? "tcp" : "udp"};
}

}  // namespace

std::string relay_protocol_of(uint32_t priority, std::string_view server,
                              const std::vector<std::string>& turn_uris) {
  constexpr uint32_t kRelayedUdp = 30, kRelayedStream = 20;
  const uint32_t type_preference = priority >> 24;
  if (type_preference == kRelayedUdp) return "udp";
  if (type_preference != kRelayedStream) return "unspecified";
  std::vector<std::string> named, all;
  auto add = [](std::vector<std::string>& to, const std::string& p) {
    if (std::find(to.begin(), to.end(), p) == to.end()) to.push_back(p);
  };
  for (const auto& uri : turn_uris) {
    auto t = turn_target(uri);
    if (!t || t->protocol == "udp") continue;
    add(all, t->protocol);
    if (t->host == server) add(named, t->protocol);
  }
  const auto& candidates = named.empty() ? all : named;
  return candidates.size() == 1 ? candidates.front() : "unspecified";
}

}  // namespace vxr::core::webrtc
