// A real WebSocket signalling server for tests, listening on 127.0.0.1 only.
//
// It speaks the signalling protocol of both sides: hosts ("register" →
// "registered") and viewers ("register_viewer" → "registered_viewer",
// "connect" → "connecting" to the viewer and "incoming" to the host), relays
// "signal" and "bye" between the two ends of a session and answers "ping"
// with "pong". Tests script it: how new connections are treated
// (`Behaviour`), what it sends, and it records every frame it receives.
//
// Connections are numbered from 0 in the order they are accepted; a number
// stays valid for the life of the server.
//
// Thread contract: the server runs its own I/O thread; every method may be
// called from any thread. Waiting methods block the caller up to `timeout`.
#pragma once

#include "test_ca.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxr::test {

// One frame the server received.
struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string data;  // message text or bytes; ping/pong payload; close code as decimal ("" without one)
};

class SignalServer {
 public:
  // How a newly accepted connection is treated.
  enum class Behaviour {
    Serve,   // speaks the protocol and relays
    Silent,  // completes the handshakes, records what arrives, never sends a message
    Drop,    // completes the handshakes, then closes the TCP connection at once
    Stall,   // accepts TCP and never completes the TLS or WebSocket handshake
    Deaf,    // completes the handshakes, then never reads again (it can still send)
  };

  struct Options {
    bool tls = false;  // wss with a certificate of a throw-away CA
    // Names of the server certificate (DNS names or IP literals).
    std::vector<std::string> cert_names = {"localhost", "127.0.0.1"};
    uint16_t port = 0;  // 0: any free port
  };

  static std::unique_ptr<SignalServer> start(Options options);
  static std::unique_ptr<SignalServer> start() { return start(Options{}); }
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://localhost:<port>".
  std::string url() const;
  // The CA that signed the server certificate (TLS servers only).
  const TestCa& ca() const;

  // --- scripting ---
  void set_behaviour(Behaviour b);  // for connections accepted from now on
  // The id that "registered" assigns. Unset (the default): the id the host
  // asked for, or a fresh 9-digit id when it asked for none.
  void set_assigned_id(std::optional<std::string> id);
  // Alias reported in "registered" for a host id, and accepted as a
  // "connect" target ("name@qv").
  void set_alias(const std::string& id, const std::string& alias);
  // A JSON object sent as "turn" in "registered" and "registered_viewer".
  void set_turn(std::optional<std::string> turn_json);
  // Members (a JSON object's text) merged into every "incoming".
  void set_incoming_extra(std::string json_object);

  void send_text(size_t conn, const std::string& text);
  void send_binary(size_t conn, const std::string& bytes);
  void send_ping(size_t conn, const std::string& payload = {});  // protocol-level
  void send_close(size_t conn);  // close frame with status 1000
  void drop(size_t conn);        // closes the TCP connection without a close frame

  // --- observation ---
  size_t connection_count() const;
  bool wait_connections(size_t n, std::chrono::milliseconds timeout) const;
  std::vector<WsFrame> frames(size_t conn) const;
  // Text frames only, in arrival order.
  std::vector<std::string> texts(size_t conn) const;
  // Waits until `pred` holds for the frames of `conn`.
  bool wait_frames(size_t conn, const std::function<bool(const std::vector<WsFrame>&)>& pred,
                   std::chrono::milliseconds timeout) const;
  // Waits for a text frame of `conn` whose "t" member is `t`; returns its text.
  std::optional<std::string> wait_text(size_t conn, const std::string& t,
                                       std::chrono::milliseconds timeout) const;
  // True once the connection has ended (either side closed it).
  bool ended(size_t conn) const;
  bool wait_ended(size_t conn, std::chrono::milliseconds timeout) const;
  // The connection that registered `id` as a host most recently.
  std::optional<size_t> host_connection(const std::string& id) const;

  class Impl;

 private:
  explicit SignalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Text of a frame's "t" member, empty when the text is no JSON object.
std::string frame_type(const std::string& text);

}  // namespace vxr::test
