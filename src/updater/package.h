// Update packages: a gzip-compressed tar of the install tree
//   bin/vexlin-remote                 the program (regular, executable)
//   share/vexlin-remote/VERSION       the version and a line feed
//   share/..., bin/...                further resources
// `inspect` reads the whole package before anything is written and refuses
// it when any entry could reach outside the tree or is anything but a plain
// file or folder; `extract` then writes it into an empty folder. A package
// is read from memory or from a `File`, where the download put it.
//
// Plain blocking functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

namespace vxr::app::updater::package {

struct Limits {
  uint64_t max_unpacked = uint64_t{1} << 30;  // bytes of all entries together
  uint64_t max_entries = 10'000;
};

// What a package holds that the updater checks.
struct Info {
  std::string version;  // VERSION without its line feed
  uint64_t entries = 0;
  uint64_t unpacked = 0;
};

// A package on disk: an open file without a name, so no other program can
// reach it and it is gone once closed (also after a crash). Read by offset;
// move-only.
class File {
 public:
  // An unnamed file in the folder `dir`.
  static std::expected<File, std::string> create_in(const std::filesystem::path& dir);
  File() = default;  // holds no file
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  // The bytes written so far.
  uint64_t size() const;

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

std::expected<Info, std::string> inspect(std::span<const uint8_t> bytes, const Limits& limits = {});
std::expected<Info, std::string> inspect(const File& file, const Limits& limits = {});

// Writes the package into `dest` (an existing, empty folder). Only for a
// package `inspect` accepted; the extraction refuses on its own as well
// what would leave `dest`.
std::expected<void, std::string> extract(std::span<const uint8_t> bytes,
                                         const std::filesystem::path& dest);
std::expected<void, std::string> extract(const File& file, const std::filesystem::path& dest);

}  // namespace vxr::app::updater::package
