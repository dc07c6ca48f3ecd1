// A fake release server for update tests: HTTP (or HTTPS) on 127.0.0.1, serving
// the manifest, packages and whatever faults a test scripts per path.
//
// Thread contract: the server runs its own threads (one per connection);
// every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vxr::test {

class ReleaseServer {
 public:
  struct Route {
    enum class Mode {
      Normal,     // the body with its Content-Length
      NoLength,   // the body without Content-Length, ended by closing
      Stall,      // the head and half the body, then nothing until the server stops
      Truncate,   // Content-Length of the whole body, half of it, then close
      Announce,   // Content-Length `announced`, then the body, then close
    };
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Mode mode = Mode::Normal;
    uint64_t announced = 0;
    size_t piece = 16 * 1024;  // bytes per write, so clients see several pieces
    // The body this many times over, sent without being held whole: for
    // bodies of hundreds of MiB.
    uint64_t repeat = 1;
    std::vector<std::pair<std::string, std::string>> headers{};  // more response headers ("Location")
  };

  // With `https`, over TLS with a certificate for 127.0.0.1 from a CA of
  // its own (ca_pem).
  static std::unique_ptr<ReleaseServer> start(bool https = false);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for a TLS server) followed by `path`.
  std::string url(const std::string& path) const;
  // The CA that signed a TLS server's certificate; empty for plain HTTP.
  std::string ca_pem() const;
  // Unknown paths answer 404 with an HTML page.
  void set(const std::string& path, Route route);
  // Requests that reached `path` so far.
  int hits(const std::string& path) const;

  // A loopback address where nothing listens (a host that is down).
  static std::string closed_url(const std::string& path);

 private:
  struct Impl;
  explicit ReleaseServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxr::test
