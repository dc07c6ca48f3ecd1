/*
 * Walks a relative path one name at a time, holding the current folder's descriptor and opening
 * the next name against it, so renaming a parent midway cannot redirect the walk. The file opener
 * splits off the last name and leaves the rest to the folder walk. A failure returns at once, and
 * descriptors close with their owners.
 */
#include "fs/walk_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vxr::fs {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::unexpected<std::error_code> failure(int err) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}

// A trailing slash yields an empty last part, so "a/b/" is refused.
bool ordinary(const std::filesystem::path& part) {
  return !part.empty() && part != "." && part != ".." && part != "/";
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor it should keep.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Fd, std::error_code> open_folder_below(const std::filesystem::path& base,
                                                     const std::filesystem::path& rel,
                                                     BelowOptions options) {
  Fd dir(::open(base.c_str(), kFolderFlags | (options.follow_base ? 0 : O_NOFOLLOW)));
  if (!dir) return failure(errno);
  for (const auto& part : rel) {
    if (!ordinary(part)) return failure(EINVAL);
    // EEXIST also covers a file or link of that name; the openat below refuses those.
    if (options.make_mode && ::mkdirat(dir.get(), part.c_str(), *options.make_mode) != 0 &&
        errno != EEXIST) {
      return failure(errno);
    }
    Fd next(::openat(dir.get(), part.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next) return failure(errno);
    dir = std::move(next);
  }
  return dir;
}

std::expected<Fd, std::error_code> open_file_below(const std::filesystem::path& base,
                                                   const std::filesystem::path& rel, int flags,
                                                   mode_t mode, BelowOptions options) {
  const auto name = rel.filename();
  // Checked before the walk, so a bad name creates no folders.
  if (!ordinary(name)) return failure(EINVAL);
  auto dir = open_folder_below(base, rel.parent_path(), options);
  if (!dir) return std::unexpected(dir.error());
  Fd fd(::openat(dir->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return failure(errno);
  return fd;
}

}  // namespace vxr::fs
