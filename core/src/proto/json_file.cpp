/*
 * Loads a whole file into memory with POSIX calls and hands the text to the strict parser, turning
 * system errors and parse errors into one error type.
 */
#include "proto/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxr::core::json {
namespace {

FileError system_error(int err) {
  return {err == ENOENT ? FileError::Kind::Missing : FileError::Kind::Unreadable, std::strerror(err)};
}

std::expected<std::string, FileError> read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any data was read is no failure, so the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno before the message is built from it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(system_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<Doc, FileError> read_file(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto doc = parse(*bytes);
  if (!doc) return std::unexpected(FileError{FileError::Kind::Malformed, std::move(doc.error())});
  return std::move(*doc);
}

}  // namespace vxr::core::json
