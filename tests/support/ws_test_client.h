// A small blocking WebSocket client for tests that play a peer of the
// signalling server (a viewer, a second host). It runs its own I/O thread.
//
// Thread contract: one test thread uses it; methods block up to their timeout.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vxr::test {

class WsTestClient {
 public:
  // Connects to a ws:// or wss:// URL; for wss the server must present a
  // certificate of `ca_pem`. Throws std::runtime_error when that fails.
  static std::unique_ptr<WsTestClient> connect(const std::string& url, const std::string& ca_pem = {});
  ~WsTestClient();

  void send(const std::string& text);
  // The next text message, none when `timeout` passes or the connection ended.
  std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text message whose "t" is `t`; messages before it are skipped.
  std::optional<std::string> recv_type(const std::string& t,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

  class Impl;

 private:
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxr::test
