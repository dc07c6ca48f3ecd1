// The WebSocket connection of the signalling client: URL parsing, the TLS
// client settings and one ws/wss connection with its reader.
//
// Thread contract: a Connection belongs to the strand given to `create`;
// every method is called on that strand. The coroutines it runs hold a
// reference to it, so it lives until the last of them has finished.
#pragma once

#include "runtime/asio.h"
#include "runtime/queue.h"

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vxr::core::signal {

// Where a WebSocket URL points.
struct Endpoint {
  bool tls = false;    // "wss"
  std::string host;    // name or address literal, IPv6 without brackets
  std::string port;    // the URL's own, else 80 for ws and 443 for wss
  std::string target;  // path and query as written, "/" when empty
};

// Parses "ws://host[:port][/path][?query]" or "wss://…". The error text
// says what is wrong; any other scheme is an error.
std::expected<Endpoint, std::string> parse_url(std::string_view url);

// True for "localhost" and loopback address literals (127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

// TLS client settings: TLS 1.2 or 1.3 only, peers verified against the
// system trust store. The error text is OpenSSL's.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> system_tls_context();

// The largest message the server may send; a bigger one ends the connection.
// Signalling messages are small JSON texts (an SDP is a few kilobytes).
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 20;
// How many received bytes may wait for the task. A task that falls further
// behind (it is stuck in a write) loses the connection instead of letting a
// flooding server fill the memory.
inline constexpr std::size_t kMaxUnreadBytes = std::size_t{4} << 20;

// One frame received from the server.
struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string data;
};

// What a frame waiting on the queue costs against kMaxUnreadBytes: its
// payload and its own record with the queue's share, so that a flood of
// empty frames reaches the bound too.
inline constexpr std::size_t kFrameOverhead = 64;
static_assert(sizeof(Frame) <= kFrameOverhead);
inline std::size_t queued_bytes(const Frame& frame) { return frame.data.size() + kFrameOverhead; }

class Connection {
 public:
  virtual ~Connection() = default;

  // A connection to `ep`, not opened yet. For wss, `tls` (required then)
  // supplies the protocol versions and trusted roots; the certificate is
  // checked against `ep.host` in any case.
  static std::shared_ptr<Connection> create(runtime::Executor strand, Endpoint ep,
                                            std::shared_ptr<asio::ssl::context> tls);

  // Resolves the host, tries every address in turn, runs TLS for wss and the
  // opening handshake (no extra header, no subprotocol). The error text
  // describes the failing step; after abort() it fails at once.
  virtual runtime::Task<std::expected<void, std::string>> open() = 0;

  // Starts reading (once, after a successful open): every frame goes onto
  // the returned queue in arrival order; the queue ends (its sender is
  // dropped) when the stream ends, fails or is aborted, when a message is
  // over kMaxFrameBytes, or when more than kMaxUnreadBytes of frames wait
  // on the queue (the connection is aborted then).
  virtual runtime::Receiver<Frame> start_reading() = 0;

  // Tells the reader that `frame` was taken off the queue.
  virtual void consumed(const Frame& frame) = 0;

  // Writes one text frame; false when the write failed.
  virtual runtime::Task<bool> send_text(std::string text) = 0;

  // Sends a close frame without status code and reason and waits for the
  // closing handshake to finish; false when it failed. Bound it from outside
  // with abort().
  virtual runtime::Task<bool> close() = 0;

  // Closes the socket at once; pending operations end with an error.
  virtual void abort() = 0;
};

}  // namespace vxr::core::signal
