// A fresh folder for one test, deleted with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vxr::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `content` to `rel` below the folder, creating parents.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const;
  // A sparse file of `size` bytes.
  std::filesystem::path sparse(const std::filesystem::path& rel, uint64_t size) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

}  // namespace vxr::test
