/*
 * Turns a ws or wss URL into an Endpoint, prepares the TLS client settings and picks the stream
 * type of a new connection. The fields parse_url fills feed the later steps of open(): host and
 * port go to the resolver, host_header builds the Host value from them, and target goes into the
 * WebSocket handshake. Connection::create branches on the tls flag alone. Bad URLs and TLS setup
 * errors come back as error text in std::expected.
 */
#include "signal/connection.h"

#include "signal/ws_connection.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>

namespace vxr::core::signal {
namespace detail {

std::optional<asio::ip::address> address_literal(std::string_view host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string host_header(const Endpoint& ep) {
  // A colon in the host marks an IPv6 literal, stored without brackets, so they are put back:
  // "::1" with port "8080" gives "[::1]:8080".
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  const char* default_port = ep.tls ? "443" : "80";
  return ep.port == default_port ? host : host + ":" + ep.port;
}

}  // namespace detail

namespace {

using detail::address_literal;
namespace ssl = asio::ssl;

// Only `s` is folded to lower case, so `prefix` must already be lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<Endpoint, std::string> parse_url(std::string_view url) {
  Endpoint ep;
  std::string_view rest;
  if (starts_with_ci(url, "wss://")) {
    ep.tls = true;
    rest = url.substr(6);
  } else if (starts_with_ci(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(fmt::format("nieobslugiwany adres: {}", url));
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // A fragment is for the client only and must not reach the request target.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("adres z danymi logowania nie jest obslugiwany");
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("niepoprawny adres IPv6");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("niepoprawny adres IPv6");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("brak nazwy serwera w adresie");
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end-pointer check is what rejects "80x"; an
    // overflowing number sets ec.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected(fmt::format("niepoprawny port: {}", port));
    }
    // Writing the number back drops leading zeros: "0443" becomes "443", which host_header can
    // then match against the default port.
    ep.port = std::to_string(value);
  } else {
    ep.port = ep.tls ? "443" : "80";
  }
  ep.host = std::string(host);
  // A request target must start with a slash, so "?a=1" becomes "/?a=1".
  ep.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  return ep;
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost" || lower == "localhost.") return true;
  auto a = address_literal(lower);
  return a && a->is_loopback();
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> system_tls_context() {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1) {
      return std::unexpected("tls: nie mozna ustawic wersji protokolu");
    }
    // This overload throws on failure; the catch below turns that into the error text.
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::string("tls: ") + e.what());
  }
}

std::shared_ptr<Connection> Connection::create(runtime::Executor strand, Endpoint ep,
                                               std::shared_ptr<asio::ssl::context> tls) {
  // make_tls dereferences `tls`, so it must not be null for wss; for ws it is ignored.
  if (ep.tls) return detail::make_tls(strand, std::move(ep), std::move(tls));
  return detail::make_plain(strand, std::move(ep));
}

}  // namespace vxr::core::signal
