#include "host/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vxr::core::host {

namespace {

std::string sys_error(std::string_view step, int err) {
  return std::string(step) + ": " + std::strerror(err);
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::expected<void, std::string> write_synced(const std::filesystem::path& path,
                                              std::string_view bytes) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sys_error("open", errno));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(sys_error("write", err));
    }
    written += static_cast<size_t>(n);
  }
  if (fsync_retrying(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sys_error("fsync", err));
  }
  if (::close(fd) != 0) return std::unexpected(sys_error("close", errno));
  return {};
}

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  const auto tmp = temp_path_for(path);
  if (auto ok = write_synced(tmp, bytes); !ok) return ok;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(sys_error("rename", errno));
  }
  // Without this the rename itself may be lost in a crash.
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(sys_error("open folder", errno));
  int rc = fsync_retrying(dir);
  int err = errno;
  ::close(dir);
  if (rc != 0) return std::unexpected(sys_error("fsync folder", err));
  return {};
}

}  // namespace vxr::core::host
