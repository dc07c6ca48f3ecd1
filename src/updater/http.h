// A plain HTTP(S) GET into memory over libcurl, for the release manifest,
// the update package and the release notes. Blocking; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vxr::app::updater::http {

struct Options {
  std::vector<std::string> headers{};                  // "Name: value"
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Larger bodies (by Content-Length or by what arrives) end the transfer
  // as broken; 0: no limit.
  uint64_t max_body = 0;
  // Called for every piece received with its length and the announced size.
  std::function<void(uint64_t, std::optional<uint64_t>)> on_chunk{};
};

struct Response {
  long status = 0;
  std::string content_type{};
  std::string body{};
};

// A transfer failure (no connection, timeout, broken or oversized body) is
// an error text; any HTTP status is a response.
std::expected<Response, std::string> get(const std::string& url, const Options& options);

}  // namespace vxr::app::updater::http
