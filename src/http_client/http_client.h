// The application's one HTTP client, over libcurl: the updater's manifests
// and packages, the release notes and the pages' requests all go through it.
// What differs between its users (whether redirects are followed, the size
// limit and how it is applied, whether response headers are kept, where the
// body goes) is in the request; each user words the failures itself.
//
// `perform` blocks the calling thread. An `Agent` runs any number of
// requests at once on one thread of its own (libcurl's multi interface), so
// requests that hang cannot take threads from other work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vxr::app::http_client {

// Called for every piece of the body received: its length and the size the
// server announced, if any.
using ChunkHandler = std::function<void(uint64_t, std::optional<uint64_t>)>;

struct Request {
  std::string method = "GET";  // HEAD asks for no body
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};  // name, value
  // Sent when not empty, or when `send_body` asks for it (an empty POST).
  std::string body{};
  bool send_body = false;
  // 0: a redirect is the answer itself. Redirects go to http or https only,
  // and from https to https only: a redirect to plain http would put the
  // rest of the exchange in the clear.
  long max_redirects = 0;
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout{};
  // More body bytes than this end the transfer as too large; 0: no limit.
  uint64_t max_body = 0;
  // Also refuse at once a body whose announced length is over the limit.
  bool refuse_announced = false;
  // Keep the response's headers (names in lower case; only those of the
  // last response when redirects were followed).
  bool keep_headers = false;
  // When set, the body is written to this descriptor instead of memory.
  int body_fd = -1;
  ChunkHandler on_chunk{};
  // When set, the only trust roots (PEM) instead of the system's: a test's
  // own certificate authority.
  std::string ca_pem{};
};

struct Response {
  long status = 0;
  std::string content_type{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};      // empty when the body went to `body_fd`
  uint64_t received = 0;   // body bytes
};

struct Error {
  enum class Kind {
    Unavailable,  // no libcurl handle
    NoMemory,
    TooLarge,     // over `max_body`
    Write,        // the body's file could not be written
    Transfer,     // no connection, timeout, broken transfer, agent stopped
  };
  Kind kind = Kind::Transfer;
  std::string text;    // libcurl's text of the failure ("Timeout was reached")
  std::string detail;  // libcurl's own account of it when it has one, else `text`
};

using Result = std::expected<Response, Error>;

// Any HTTP status is a response; a transfer that did not complete is an error.
Result perform(const Request& request);

// Runs requests side by side on one thread of its own.
//
// Thread contract: `start` may be called from any thread. `done` runs on the
// agent's thread, exactly once per request: it must not block. When the
// agent is destroyed, the requests still running end with a Transfer error.
class Agent {
 public:
  using Done = std::function<void(Result)>;

  // Fails when the thread or libcurl's multi handle cannot be made.
  static std::expected<std::unique_ptr<Agent>, std::string> create();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void start(Request request, Done done);

 private:
  struct Impl;
  explicit Agent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxr::app::http_client
