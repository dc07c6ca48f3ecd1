#include "fs/private_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace vxr::fs {

namespace {

using Result = std::expected<void, std::string>;

// mkostemp's placeholder: six letters or digits in the made name.
constexpr char kUniqueSuffix[] = "XXXXXX";
// Between the file's name and the writer's ID. The product's name in it
// tells these files from a user's own "<name>.tmp<number>"; earlier versions
// wrote ".tmp" alone.
constexpr std::string_view kTempMark = ".vxr-tmp";
constexpr std::string_view kEarlierMark = ".tmp";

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

// Creates a temporary sibling of `path` that no other write uses, writes and
// flushes it; its name goes to `tmp`, also on failure once it exists.
Result write_temp(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool durable,
                  std::string& tmp) {
  std::string name = path.native() + std::string(kTempMark) + std::to_string(::getpid()) + "." + kUniqueSuffix;
  // mkostemp creates the name exclusively (O_EXCL: never through a link) and
  // tries another suffix when one is taken.
  Fd file{::mkostemp(name.data(), O_CLOEXEC)};
  if (file.fd < 0) return fail(errno);
  tmp = std::move(name);
  // The creation mode passed through the umask; the asked-for mode is exact.
  if (::fchmod(file.fd, mode) != 0) return fail(errno);
  if (auto w = write_all(file.fd, bytes); !w) return w;
  if (durable) {
    if (int err = sync_retrying(file.fd); err != 0) return fail(err);
  }
  if (::close(std::exchange(file.fd, -1)) != 0) return fail(errno);
  return {};
}

// mkostemp's letters and digits, whatever the locale.
bool ascii_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Result write_private(const std::filesystem::path& path, std::string_view bytes, WriteOptions options) {
  const auto parent = path.parent_path();
  const std::filesystem::path folder = parent.empty() ? "." : parent;
  if (!parent.empty()) {
    std::error_code ec;
    if (options.make_folder) std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto r = restrict_folder(parent); !r) return r;
  }

  std::string tmp;
  if (auto w = write_temp(path, bytes, options.mode, options.durable, tmp); !w) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // Without this the rename may be lost in a crash and the old file come
  // back. The new content is in place already, so a folder that cannot be
  // flushed is no failure of the write.
  if (!options.durable) return {};
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) (void)sync_retrying(dir.fd);
  return {};
}

std::optional<TempName> parse_temp_name(std::string_view name) {
  // "<target><mark><pid>.<six letters or digits>"; earlier also without the
  // last part.
  constexpr size_t kSuffix = sizeof kUniqueSuffix - 1;
  bool suffixed = false;
  if (name.size() > kSuffix + 1 && name[name.size() - kSuffix - 1] == '.' &&
      ascii_alnum(name.substr(name.size() - kSuffix))) {
    name.remove_suffix(kSuffix + 1);
    suffixed = true;
  }
  const size_t digits = name.find_last_not_of("0123456789");
  if (digits == std::string_view::npos || digits + 1 == name.size()) return std::nullopt;
  const std::string_view pid_text = name.substr(digits + 1);
  name.remove_suffix(pid_text.size());
  const bool current = suffixed && name.ends_with(kTempMark);
  const std::string_view mark = current ? kTempMark : kEarlierMark;
  if (name.size() <= mark.size() || !name.ends_with(mark)) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return TempName{name.substr(0, name.size() - mark.size()), pid, !current};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::span<const std::string_view> earlier_targets) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();  // the target's view points into it
    const auto temp = parse_temp_name(name);
    if (!temp || running(temp->writer)) continue;
    if (temp->earlier && std::find(earlier_targets.begin(), earlier_targets.end(), temp->target) ==
                             earlier_targets.end())
      continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vxr::fs
