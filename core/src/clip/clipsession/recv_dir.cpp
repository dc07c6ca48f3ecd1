#include "clip/clipsession/recv_dir.h"

#include "clip/clipxfer_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium/randombytes.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace vxr::core::clipsession {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> sys_error(int err) {
  return std::unexpected(std::error_code(err, std::generic_category()).message());
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens `base` itself normally (its ancestors are the user's own setting),
// then walks `rel` one component at a time without following links,
// creating missing folders (0700) when `create` is set.
std::expected<Fd, std::string> open_chain(const fs::path& base, const fs::path& rel, bool create) {
  vxr::fs::BelowOptions options;
  if (create) options.make_mode = 0700;
  auto dir = vxr::fs::open_folder_below(base, rel, options);
  if (!dir) return std::unexpected(dir.error().message());
  return std::move(*dir);
}

void note_error(int& first_error, int err) {
  if (first_error == 0) first_error = err;
}

// Reads the open folder `dir`: deletes every entry that is not a folder (links
// included, never followed) and returns the names of its sub-folders.
std::vector<std::string> clear_files(int dir, int& first_error) {
  std::vector<std::string> names, folders;
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    note_error(first_error, errno);
    if (copy >= 0) ::close(copy);
    return folders;
  }
  while (auto* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note_error(first_error, errno);
    } else if (S_ISDIR(st.st_mode)) {
      folders.push_back(n);
    } else if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) {
      note_error(first_error, errno);
    }
  }
  return folders;
}

// Deletes the entry `name` of the open folder `parent`, a folder with all it
// holds; links are unlinked, never followed. However deep the tree, at most
// three descriptors are open at once: the walk keeps only the folder it is
// in, and goes back up through "..", checked against the folder it came
// from, so a tree moved away meanwhile is left alone rather than followed.
void remove_at(int parent, const std::string& name, int& first_error) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note_error(first_error, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0) note_error(first_error, errno);
    return;
  }
  struct Level {
    dev_t dev;
    ino_t ino;
    std::string name;                  // in the folder above
    std::vector<std::string> folders;  // sub-folders still to delete
  };
  std::vector<Level> path;
  Fd cur(::openat(parent, name.c_str(), kDirFlags));
  if (!cur || ::fstat(cur.get(), &st) != 0) {
    note_error(first_error, errno);
    return;
  }
  path.push_back({st.st_dev, st.st_ino, name, clear_files(cur.get(), first_error)});
  while (!path.empty()) {
    auto& here = path.back();
    if (!here.folders.empty()) {
      std::string sub = std::move(here.folders.back());
      here.folders.pop_back();
      Fd next(::openat(cur.get(), sub.c_str(), kDirFlags));
      if (!next || ::fstat(next.get(), &st) != 0) {
        if (errno != ENOENT) note_error(first_error, errno);
        continue;
      }
      cur = std::move(next);
      auto folders = clear_files(cur.get(), first_error);
      path.push_back({st.st_dev, st.st_ino, std::move(sub), std::move(folders)});
      continue;
    }
    // Everything below this folder is gone: delete it from the folder above.
    std::string done = std::move(here.name);
    path.pop_back();
    if (path.empty()) {
      cur.reset();
      if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0) note_error(first_error, errno);
      return;
    }
    Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up || ::fstat(up.get(), &st) != 0) {
      note_error(first_error, errno);
      return;
    }
    if (st.st_dev != path.back().dev || st.st_ino != path.back().ino) {
      note_error(first_error, ESTALE);
      return;
    }
    cur = std::move(up);
    if (::unlinkat(cur.get(), done.c_str(), AT_REMOVEDIR) != 0) note_error(first_error, errno);
  }
}

}  // namespace

std::expected<void, std::string> ensure_private_dir(const fs::path& dir, bool make_parents) {
  if (make_parents && dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_error(errno);
  // Checked on the opened folder, so what is checked is what is used.
  Fd fd(::open(dir.c_str(), kDirFlags));
  if (!fd) return sys_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys_error(errno);
  if (st.st_uid != ::geteuid()) return std::unexpected("folder nalezy do innego uzytkownika");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return sys_error(errno);
  return {};
}

std::expected<fs::path, std::string> default_receive_base() {
  std::string last_error = "brak XDG_RUNTIME_DIR i katalogu cache";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    fs::path p = fs::path(run) / "vxr-clip";
    auto r = ensure_private_dir(p, false);
    if (r) return p;
    last_error = r.error();
  }
  fs::path cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') {
    cache = c;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    cache = fs::path(home) / ".cache";
  }
  if (!cache.empty()) {
    fs::path p = cache / "vxr-clip";
    auto r = ensure_private_dir(p, true);
    if (r) return p;
    last_error = r.error();
  }
  return std::unexpected(last_error);
}

std::string session_component(std::string_view session_id) {
  std::string out;
  for (char c : session_id) {
    bool keep = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (keep) out.push_back(c);
  }
  uint8_t nonce[8];
  randombytes_buf(nonce, sizeof nonce);
  out += "-";
  out += clipxfer::hex(nonce);
  return out;
}

std::expected<Fd, std::string> make_dirs_below(const fs::path& base, const fs::path& rel) {
  return open_chain(base, rel, true);
}

std::expected<Fd, std::string> create_file_below(const fs::path& base, const fs::path& rel) {
  auto fd = vxr::fs::open_file_below(base, rel, O_WRONLY | O_CREAT | O_TRUNC, 0600,
                                     {.make_mode = 0700});
  if (!fd) return std::unexpected(fd.error().message());
  return std::move(*fd);
}

std::expected<void, std::string> remove_below(const fs::path& base, const fs::path& rel) {
  if (!rel.has_filename()) return sys_error(EINVAL);
  auto dir = open_chain(base, rel.parent_path(), false);
  if (!dir) {
    // A missing parent means nothing to delete.
    if (dir.error() == std::error_code(ENOENT, std::generic_category()).message()) return {};
    return std::unexpected(dir.error());
  }
  int err = 0;
  remove_at(dir->get(), rel.filename().string(), err);
  if (err != 0) return sys_error(err);
  return {};
}

std::expected<void, std::string> write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_error(errno);
    if (n == 0) return std::unexpected("zapis 0 bajtow");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::optional<uint64_t> free_space(const fs::path& path) {
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return std::nullopt;
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

}  // namespace vxr::core::clipsession
