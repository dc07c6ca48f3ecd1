// Debian's coturn (`turnserver`) as the relay of a test, on 127.0.0.1 only,
// run as a child of the test with a configuration generated in a temporary
// folder. Clients authenticate with the time-limited long-term credentials
// that signalling servers hand out: the user name "<expiry>:<name>" and the
// password base64(HMAC-SHA1(secret, user name)), the secret being random
// for each server. The server's log stays in its folder; it names users,
// never the secret or a password.
//
// Meant for a private network namespace (the fixed ports would clash with
// other programs otherwise).
//
// Thread contract: construct and destroy on one thread; the getters may be
// called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vxr::test {

class TurnServer {
 public:
  struct Options {
    uint16_t port = 3478;
    // false: no UDP listener, as behind a firewall that drops UDP to the
    // server's port; TURN then works over TCP only.
    bool udp = true;
    uint16_t min_relay_port = 49152;
    uint16_t max_relay_port = 49407;
  };

  // Starts the server and waits until it accepts TCP connections. The error
  // says why not (coturn missing, a bad configuration: its log follows).
  static std::expected<std::unique_ptr<TurnServer>, std::string> start(
      Options options, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TurnServer();  // SIGTERM, then waits for the process
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // "turn:127.0.0.1:<port>?transport=udp" or "...=tcp".
  std::string url(const std::string& transport) const;
  // The "turn" object of "registered" for `urls`: {urls, username,
  // credential, ttl}, valid for `ttl` from now.
  nlohmann::json credentials(const std::vector<std::string>& urls,
                             std::chrono::seconds ttl = std::chrono::hours(1)) const;
  // The server's log so far, for failure messages.
  std::string log() const;

 private:
  TurnServer() = default;
  Options options_;
  std::filesystem::path dir_;
  std::string secret_;
  pid_t pid_ = -1;
};

}  // namespace vxr::test
