#include "wallpaper/state_file.h"

#include "fs/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace vxr::core::wallpaper {
namespace {

std::string sys_error(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file; fails with the system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(sys_error(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::expected<void, std::string> write_state(const std::filesystem::path& path,
                                             const std::vector<std::optional<std::string>>& uris) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& uri : uris) list.push_back(uri ? nlohmann::json(*uri) : nlohmann::json());
  std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return vxr::fs::write_private(path, text, {.make_folder = false});
}

std::expected<std::vector<std::optional<std::string>>, RestoreError> read_state(
    const std::filesystem::path& path) {
  using Kind = RestoreError::Kind;
  auto text = read_file(path);
  if (!text) return std::unexpected(RestoreError{Kind::Retry, text.error()});

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RestoreError{Kind::BadFile, e.what()});
  }
  if (!doc.is_array()) {
    return std::unexpected(RestoreError{Kind::BadFile, "oczekiwano tablicy adresow"});
  }
  std::vector<std::optional<std::string>> uris;
  for (const auto& item : doc) {
    if (item.is_null()) {
      uris.emplace_back(std::nullopt);
    } else if (item.is_string()) {
      uris.emplace_back(item.get<std::string>());
    } else {
      return std::unexpected(RestoreError{Kind::BadFile, "oczekiwano tablicy adresow"});
    }
  }
  return uris;
}

}  // namespace vxr::core::wallpaper
