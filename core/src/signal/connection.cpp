#include "signal/connection.h"

#include "log/log.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <type_traits>

namespace vxr::core::signal {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using runtime::as_tuple_awaitable;
constexpr std::string_view kTarget = "vxr_core::signal";

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<asio::ip::address> address_literal(std::string_view host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const Endpoint& ep) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  const char* default_port = ep.tls ? "443" : "80";
  return ep.port == default_port ? host : host + ":" + ep.port;
}

std::string ssl_error_text(const boost::system::error_code& ec, SSL* ssl_handle) {
  long verify = SSL_get_verify_result(ssl_handle);
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  return ec.message();
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

template <class Ws>
class WsConnection final : public Connection,
                           public std::enable_shared_from_this<WsConnection<Ws>> {
 public:
  template <class... Args>
  WsConnection(runtime::Executor strand, Endpoint ep, std::shared_ptr<ssl::context> tls, Args&&... args)
      : strand_(strand),
        ep_(std::move(ep)),
        tls_(std::move(tls)),
        resolver_(strand),
        ws_(strand, std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxFrameBytes);
  }

  runtime::Task<std::expected<void, std::string>> open() override {
    auto self = this->shared_from_this();
    if (aborted_) co_return std::unexpected("przerwano");
    auto [rec, results] = co_await resolver_.async_resolve(ep_.host, ep_.port, as_tuple_awaitable);
    if (aborted_) co_return std::unexpected("przerwano");
    if (rec) co_return std::unexpected(fmt::format("nazwa {}: {}", ep_.host, rec.message()));

    auto [cec, peer] = co_await beast::get_lowest_layer(ws_).async_connect(results, as_tuple_awaitable);
    if (aborted_) co_return std::unexpected("przerwano");
    if (cec) co_return std::unexpected(fmt::format("tcp {}:{}: {}", ep_.host, ep_.port, cec.message()));

    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls = ws_.next_layer();
      // SNI carries names only, never address literals.
      if (!address_literal(ep_.host) && !SSL_set_tlsext_host_name(tls.native_handle(), ep_.host.c_str())) {
        co_return std::unexpected("tls: nie mozna ustawic nazwy serwera");
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(ep_.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple_awaitable);
      if (aborted_) co_return std::unexpected("przerwano");
      if (hec) co_return std::unexpected("tls: " + ssl_error_text(hec, tls.native_handle()));
    }

    auto [wec] = co_await ws_.async_handshake(host_header(ep_), ep_.target, as_tuple_awaitable);
    if (aborted_) co_return std::unexpected("przerwano");
    if (wec) co_return std::unexpected("websocket: " + wec.message());
    co_return std::expected<void, std::string>{};
  }

  runtime::Receiver<Frame> start_reading() override {
    auto [tx, rx] = runtime::make_queue<Frame>();
    // Control payloads are at most 125 bytes each and count as one frame
    // of that size; the read loop checks the total before every read.
    ws_.control_callback([this, tx](websocket::frame_type kind, beast::string_view payload) {
      Frame::Kind k = kind == websocket::frame_type::ping   ? Frame::Kind::Ping
                      : kind == websocket::frame_type::pong ? Frame::Kind::Pong
                                                            : Frame::Kind::Close;
      unread_ += payload.size();
      tx.send({k, std::string(payload)});
    });
    asio::co_spawn(strand_, read_loop(this->shared_from_this(), std::move(tx)), asio::detached);
    return std::move(rx);
  }

  void consumed(const Frame& frame) override { unread_ -= std::min(unread_, frame.data.size()); }

  runtime::Task<bool> send_text(std::string text) override {
    auto self = this->shared_from_this();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), as_tuple_awaitable);
    co_return !ec;
  }

  runtime::Task<bool> close() override {
    auto self = this->shared_from_this();
    auto [ec] = co_await ws_.async_close(websocket::close_code::none, as_tuple_awaitable);
    co_return !ec;
  }

  void abort() override {
    aborted_ = true;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  static runtime::Task<void> read_loop(std::shared_ptr<WsConnection> self, runtime::Sender<Frame> tx) {
    for (;;) {
      if (self->unread_ > kMaxUnreadBytes) {
        log::warn(kTarget, "sygnalizacja: {} B od serwera czeka na obsluge, rozlaczam", self->unread_);
        self->abort();
        break;
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, as_tuple_awaitable);
      if (ec == websocket::error::message_too_big) {
        log::warn(kTarget, "sygnalizacja: wiadomosc serwera dluzsza niz {} B, rozlaczam", kMaxFrameBytes);
      }
      if (ec) break;
      self->unread_ += buffer.size();
      tx.send({self->ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
               beast::buffers_to_string(buffer.data())});
    }
    // The control callback holds a copy of the sender; drop it so the
    // queue ends with the stream.
    self->ws_.control_callback();
  }

  runtime::Executor strand_;
  Endpoint ep_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream made from it
  tcp::resolver resolver_;
  Ws ws_;
  bool aborted_ = false;
  std::size_t unread_ = 0;  // bytes of the frames on the reader's queue
};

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
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected(fmt::format("niepoprawny port: {}", port));
    }
    ep.port = std::to_string(value);
  } else {
    ep.port = ep.tls ? "443" : "80";
  }
  ep.host = std::string(host);
  ep.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  return ep;
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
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
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::string("tls: ") + e.what());
  }
}

std::shared_ptr<Connection> Connection::create(runtime::Executor strand, Endpoint ep,
                                               std::shared_ptr<asio::ssl::context> tls) {
  if (ep.tls) {
    auto& ctx = *tls;
    return std::make_shared<WsConnection<TlsWs>>(strand, std::move(ep), std::move(tls), ctx);
  }
  return std::make_shared<WsConnection<PlainWs>>(strand, std::move(ep), nullptr);
}

}  // namespace vxr::core::signal
