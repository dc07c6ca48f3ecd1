// The release side's GET requests (manifests, packages, release notes) on
// the application's HTTP client: redirects followed (at most 5, http and
// https only), a body over the limit refused by its announced length too,
// failures worded for the update log. Blocking; any thread.
#pragma once

#include "http_client/http_client.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vxr::app::updater::http {

struct Options {
  std::vector<std::pair<std::string, std::string>> headers{};  // name, value
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Larger bodies (by Content-Length or by what arrives) end the transfer
  // as broken; 0: no limit.
  uint64_t max_body = 0;
  // When set, the body is written to this descriptor, not kept in memory.
  int body_fd = -1;
  // Called for every piece received with its length and the announced size.
  http_client::ChunkHandler on_chunk{};
};

struct Response {
  long status = 0;
  std::string content_type{};
  std::string body{};
  uint64_t received = 0;  // body bytes, also those written to `body_fd`
};

// A transfer failure (no connection, timeout, broken or oversized body) is
// an error text; any HTTP status is a response.
std::expected<Response, std::string> get(const std::string& url, const Options& options);

}  // namespace vxr::app::updater::http
