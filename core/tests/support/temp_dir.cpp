/*
 * Makes a uniquely named folder under the system's temporary path, fills it on request and removes
 * it with the object; a failed setup throws, while errors during removal are ignored.
 */
#include "temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vxr::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, which then holds the real
  // name.
  std::string tmpl = (fs::temp_directory_path() / "vxr-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the folder's own permissions away, and removal needs them back. The
  // error_code forms keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, const std::string& content) const {
  auto p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

fs::path TempDir::sparse(const fs::path& rel, uint64_t size) const {
  auto p = path_ / rel;
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ftruncate sets the length without writing data, so a huge size takes hardly any disk space.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("sparse");
  ::close(fd);
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vxr::test
