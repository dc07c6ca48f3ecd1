#include "fs/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace vxr::fs {

namespace {

using Result = std::expected<void, std::string>;

Result fail(int err) { return std::unexpected(std::string(std::strerror(err))); }

// Closes on every path out of the writer.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int sync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool same_folder(const struct stat& a, const char* other) {
  struct stat b{};
  return other && *other && ::stat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Narrows the folder to the owner. A folder owned by someone else, the home
// folder itself and sticky folders (shared by design) are left as they are:
// changing them would lock others out, and the file is private anyway.
Result restrict_folder(const std::filesystem::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return fail(errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0) return {};
  if (same_folder(st, std::getenv("HOME"))) return {};
  if ((st.st_mode & 07777) == 0700) return {};
  if (::chmod(folder.c_str(), 0700) != 0) return fail(errno);
  return {};
}

Result write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result write_temp(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode) {
  Fd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return fail(errno);
  // The creation mode passes through the umask; the asked-for mode is exact.
  if (mode != 0600 && ::fchmod(file.fd, mode) != 0) return fail(errno);
  if (auto w = write_all(file.fd, bytes); !w) return w;
  if (int err = sync_retrying(file.fd); err != 0) return fail(err);
  if (::close(std::exchange(file.fd, -1)) != 0) return fail(errno);
  return {};
}

}  // namespace

std::filesystem::path private_temp_path(const std::filesystem::path& path) {
  auto tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  return tmp;
}

Result write_private(const std::filesystem::path& path, std::string_view bytes, WriteOptions options) {
  const auto parent = path.parent_path();
  const std::filesystem::path folder = parent.empty() ? "." : parent;
  if (!parent.empty()) {
    std::error_code ec;
    if (options.make_folder) std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto r = restrict_folder(parent); !r) return r;
  }

  const auto tmp = private_temp_path(path);
  // Left by an earlier process that had this ID and died mid-write.
  ::unlink(tmp.c_str());
  if (auto w = write_temp(tmp, bytes, options.mode); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // Without this the rename may be lost in a crash and the old file come back.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(errno);
  if (int err = sync_retrying(dir.fd); err != 0 && err != EINVAL) return fail(err);
  return {};
}

}  // namespace vxr::fs
