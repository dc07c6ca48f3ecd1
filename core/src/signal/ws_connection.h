// The ws/wss connection itself, private to the signalling client: one class
// template over Beast's stream types. Each stream type is instantiated in a
// file of its own (connection_plain.cpp, connection_tls.cpp), since Beast
// with both in one file is the slowest and most memory-hungry compile of
// the tree.
#pragma once

#include "signal/connection.h"

#include "log/log.h"
#include "runtime/task.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>

namespace vxr::core::signal::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using runtime::as_tuple_awaitable;
inline constexpr std::string_view kTarget = "vxr_core::signal";

std::optional<asio::ip::address> address_literal(std::string_view host);
// The Host header: the port only when it is not the scheme's default.
std::string host_header(const Endpoint& ep);

std::shared_ptr<Connection> make_plain(runtime::Executor strand, Endpoint ep);
std::shared_ptr<Connection> make_tls(runtime::Executor strand, Endpoint ep, std::shared_ptr<ssl::context> tls);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
template <class Ws>
inline constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

// The TLS steps of open() (name check, handshake), in connection_tls.cpp.
// `aborted` is the connection's own flag, read after the handshake: open()
// awaits this at once, so the reference outlives it.
runtime::Task<std::expected<void, std::string>> tls_handshake(TlsWs& ws, const Endpoint& ep, const bool& aborted);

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

    if constexpr (kTls<Ws>) {
      auto handshake = tls_handshake(ws_, ep_, aborted_);
      auto shaken = co_await std::move(handshake);
      if (!shaken) co_return shaken;
    }

    auto [wec] = co_await ws_.async_handshake(host_header(ep_), ep_.target, as_tuple_awaitable);
    if (aborted_) co_return std::unexpected("przerwano");
    if (wec) co_return std::unexpected("websocket: " + wec.message());
    co_return std::expected<void, std::string>{};
  }

  runtime::Receiver<Frame> start_reading() override {
    auto [tx, rx] = runtime::make_queue<Frame>();
    // Control frames count like any other; the read loop checks the total
    // before every read.
    ws_.control_callback([this, tx](websocket::frame_type kind, beast::string_view payload) {
      Frame::Kind k = kind == websocket::frame_type::ping   ? Frame::Kind::Ping
                      : kind == websocket::frame_type::pong ? Frame::Kind::Pong
                                                            : Frame::Kind::Close;
      Frame frame{k, std::string(payload)};
      unread_ += queued_bytes(frame);
      tx.send(std::move(frame));
      // A stream of control frames alone never completes the read, so the
      // loop's check would not come round.
      if (over_bound()) abort();
    });
    runtime::spawn(strand_, read_loop(this->shared_from_this(), std::move(tx)), "signal-read");
    return std::move(rx);
  }

  void consumed(const Frame& frame) override { unread_ -= std::min(unread_, queued_bytes(frame)); }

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
      if (self->over_bound()) {
        self->abort();
        break;
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, as_tuple_awaitable);
      if (ec == websocket::error::message_too_big) {
        log::warn(kTarget, "sygnalizacja: wiadomosc serwera dluzsza niz {} B, rozlaczam", kMaxFrameBytes);
      }
      if (ec) break;
      Frame frame{self->ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                  beast::buffers_to_string(buffer.data())};
      self->unread_ += queued_bytes(frame);
      tx.send(std::move(frame));
    }
    // The control callback holds a copy of the sender; drop it so the
    // queue ends with the stream.
    self->ws_.control_callback();
  }

  bool over_bound() const {
    if (unread_ <= kMaxUnreadBytes) return false;
    log::warn(kTarget, "sygnalizacja: {} B od serwera czeka na obsluge, rozlaczam", unread_);
    return true;
  }

  runtime::Executor strand_;
  Endpoint ep_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream made from it
  tcp::resolver resolver_;
  Ws ws_;
  bool aborted_ = false;
  std::size_t unread_ = 0;  // bytes of the frames on the reader's queue
};

}  // namespace vxr::core::signal::detail
