// Opening folders and files below a folder without following a symbolic
// link on the way: the receive folders of both transfer directions are
// written this way, and offered files are read this way, so a folder or file
// swapped for a link after it was checked leads nowhere else.
//
// `base` is opened as given (its ancestors are the user's own choice, or
// with `follow_base` off not even `base` itself may be a link); then each
// component of `rel` is opened with O_NOFOLLOW, one at a time, relative to
// the folder opened before it: a link where a folder should be fails with
// ENOTDIR. A component that is empty, "." or ".." fails with EINVAL, so
// `rel` can never climb out of `base`.
//
// Plain blocking calls, any thread. Errors are the system's error codes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vxr::fs {

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct BelowOptions {
  // Whether `base` itself may be a link (its own path is trusted as given).
  bool follow_base = true;
  // Missing folders of `rel` are created with this mode (before the umask);
  // none: a missing folder fails with ENOENT.
  std::optional<mode_t> make_mode{};
};

// The folder `rel` below `base`, every component a real folder; `rel` empty
// gives `base` itself.
std::expected<Fd, std::error_code> open_folder_below(const std::filesystem::path& base,
                                                     const std::filesystem::path& rel,
                                                     BelowOptions options = {});

// The file `rel` below `base`, opened with `flags` (O_NOFOLLOW and O_CLOEXEC
// are added) and, when it is created, `mode`; its parent folders are
// reached, and made, as open_folder_below does. A link as the last component
// fails with ELOOP.
std::expected<Fd, std::error_code> open_file_below(const std::filesystem::path& base,
                                                   const std::filesystem::path& rel, int flags,
                                                   mode_t mode = 0, BelowOptions options = {});

}  // namespace vxr::fs
