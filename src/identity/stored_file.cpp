#include "identity/stored_file.h"

#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vxr::app::detail {

std::expected<std::string, StoredError> read_stored(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StoredError{errno == ENOENT, std::strerror(errno)});
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(StoredError{false, std::strerror(err)});
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void set_aside(const std::filesystem::path& path, std::string_view reason) {
  auto bad = path;
  bad += ".bad";
  if (std::rename(path.c_str(), bad.c_str()) != 0) {
    core::log::warn("app", "plik {} odrzucony ({}), nie da się go odłożyć: {}", path.string(), reason,
                    std::strerror(errno));
    return;
  }
  core::log::warn("app", "plik {} odrzucony ({}), zachowany jako {}", path.string(), reason, bad.string());
}

}  // namespace vxr::app::detail
