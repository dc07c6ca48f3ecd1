/*
 * Reads a gzip-compressed tar twice over: one pass judges the whole package without writing, the
 * other unpacks it into a folder. Both passes open their own libarchive reader, over bytes in
 * memory or over an open file, and put each entry through the same path cleaning and entry check.
 * Thus extraction does not depend on the first pass for keeping entries inside the target, but
 * only the first pass applies the size and entry limits and requires the program and VERSION. The
 * public overloads merely wrap their argument for these shared passes.
 */
#include "updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vxr::app::updater::package {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriteFree>;

// A package file read by offset, so every reader starts at its beginning
// whatever the descriptor's own position.
struct FileSource {
  int fd = -1;
  off_t at = 0;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

// The read callback for libarchive: a positive result is the length of the piece at `*out`, 0 is
// the end of the file and -1 an error. The piece stays valid only until the next call, which
// refills the same buffer.
la_ssize_t read_file(archive* a, void* user, const void** out) {
  auto* src = static_cast<FileSource*>(user);
  for (;;) {
    const ssize_t n = ::pread(src->fd, src->buffer.data(), src->buffer.size(), src->at);
    // A signal interrupted the read before it gave anything; `at` has not moved, so the same piece
    // is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    src->at += n;
    *out = src->buffer.data();
    return n;
  }
}

// The archive reader and, for a file, the source it reads from.
struct Reader {
  // Members are destroyed in reverse order, so `handle` is freed first while its source still
  // exists; keep this order. The source is on the heap because libarchive holds its address, which
  // must stay the same when a Reader is moved out of `open_reader`.
  std::unique_ptr<FileSource> source;  // outlives the reader that uses it
  std::unique_ptr<archive, ReadFree> handle;
  archive* get() const { return handle.get(); }
};

// The package bytes in memory, or the file that holds them.
struct Source {
  // Neither member owns anything: the bytes or the file must live until the pass ends. `file`
  // decides when it is set, and `bytes` is then ignored.
  std::span<const uint8_t> bytes;
  const File* file = nullptr;
};

std::expected<Reader, std::string> open_reader(const Source& from) {
  Reader r;
  r.handle.reset(archive_read_new());
  if (!r.handle) return std::unexpected("libarchive: brak pamięci");
  archive* a = r.get();
  // Only gzip and tar are enabled, so a zip or an xz archive is not recognised, whatever else the
  // linked libarchive could read.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  int rc;
  if (from.file != nullptr) {
    r.source = std::make_unique<FileSource>();
    r.source->fd = from.file->fd();
    rc = archive_read_open(a, r.source.get(), nullptr, read_file, nullptr);
  } else {
    rc = archive_read_open_memory(a, from.bytes.data(), from.bytes.size());
  }
  if (rc != ARCHIVE_OK) return std::unexpected(fmt::format("paczka nieczytelna: {}", archive_error_string(a)));
  return r;
}

// Compared with cleaned paths, so these must have no leading "./" and no doubled or trailing
// slash.
constexpr std::string_view kProgram = "bin/vexlin-remote";
constexpr std::string_view kVersionFile = "share/vexlin-remote/VERSION";

// The entry's path without a leading "./" and trailing "/", or why it is
// refused. "." alone (the tree's root) gives "".
std::expected<std::string, std::string> clean_path(std::string_view p) {
  if (p.starts_with("/")) return std::unexpected(fmt::format("ścieżka bezwzględna w paczce: {}", p));
  std::string out;
  size_t start = 0;
  // `<=` lets an empty text or one ending in "/" run a last round with an empty part, which is
  // skipped. For example "./share//x/" splits into ".", "share", "", "x" and "", and gives
  // "share/x".
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Only a whole part equal to ".." is refused; a name such as "a..b" passes.
    if (part == "..") return std::unexpected(fmt::format("ścieżka z \"..\" w paczce: {}", p));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Expects a cleaned path. The slash in the prefix matters: "bin/x" is accepted, "binary" is not,
// and "bin" itself must be a folder, as must the root "".
bool in_layout(const std::string& path, bool is_dir) {
  if (path.empty()) return is_dir;
  if (path == "bin" || path == "share") return is_dir;
  return path.starts_with("bin/") || path.starts_with("share/");
}

std::expected<void, std::string> check_entry(archive_entry* e, const std::string& path) {
  const mode_t type = archive_entry_filetype(e);
  const char* shown = archive_entry_pathname(e);
  // Asked before the type, because a hard link entry may report itself as a regular file.
  if (archive_entry_hardlink(e) != nullptr)
    return std::unexpected(fmt::format("twarde dowiązanie w paczce: {}", shown));
  if (type == AE_IFLNK) return std::unexpected(fmt::format("dowiązanie symboliczne w paczce: {}", shown));
  if (type != AE_IFREG && type != AE_IFDIR)
    return std::unexpected(fmt::format("plik specjalny w paczce: {}", shown));
  if (archive_entry_perm(e) & (S_ISUID | S_ISGID))
    return std::unexpected(fmt::format("bit set-uid/set-gid w paczce: {}", shown));
  if (!in_layout(path, type == AE_IFDIR))
    return std::unexpected(fmt::format("plik spoza układu instalacji: {}", shown));
  return {};
}

std::expected<Info, std::string> inspect_source(const Source& from, const Limits& limits) {
  auto reader = open_reader(from);
  if (!reader) return std::unexpected(reader.error());
  archive* a = reader->get();
  Info info;
  bool have_program = false;
  bool have_version = false;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall as the trouble grows, so a mere warning still leaves a usable entry,
    // while anything below it ends the pass.
    if (rc < ARCHIVE_WARN)
      return std::unexpected(fmt::format("paczka uszkodzona: {}", archive_error_string(a)));
    // Counted before the comparison, folders and the root entry included: with the default limit
    // entry 10000 passes and entry 10001 is refused.
    if (++info.entries > limits.max_entries)
      return std::unexpected(fmt::format("paczka ma ponad {} wpisów", limits.max_entries));
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) return std::unexpected("wpis paczki bez nazwy");
    auto path = clean_path(raw);
    if (!path) return std::unexpected(path.error());
    if (auto ok = check_entry(e, *path); !ok) return std::unexpected(ok.error());

    const bool is_version = *path == kVersionFile;
    if (*path == kProgram) {
      // The owner's execute bit decides: mode 0755 passes, 0644 is refused.
      if (archive_entry_filetype(e) != AE_IFREG || !(archive_entry_perm(e) & S_IXUSR))
        return std::unexpected("bin/vexlin-remote w paczce nie jest plikiem wykonywalnym");
      have_program = true;
    }
    // Count what the entry really holds, not what its header claims.
    std::string content;
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return std::unexpected(fmt::format("paczka uszkodzona: {}", archive_error_string(a)));
      if (n == 0) break;
      info.unpacked += static_cast<uint64_t>(n);
      // The total runs across all entries and is tested after each piece of at most 64 KiB, so a
      // small package that unpacks to a huge size is stopped soon after the limit.
      if (info.unpacked > limits.max_unpacked)
        return std::unexpected(fmt::format("paczka po rozpakowaniu ma ponad {} B", limits.max_unpacked));
      if (is_version && content.size() < 256) content.append(buf, static_cast<size_t>(n));
    }
    if (is_version) {
      // The only line feed must be the last character, after at least one other. "1.2\n" passes;
      // "1.2", "\n" and "1\n2\n" are refused, the last because its first line feed is at 1 and not
      // at 3.
      if (content.size() < 2 || content.back() != '\n' ||
          content.find('\n') != content.size() - 1)
        return std::unexpected("plik VERSION w paczce ma zły format");
      content.pop_back();
      info.version = content;
      have_version = true;
    }
  }
  if (!have_program) return std::unexpected("w paczce brak bin/vexlin-remote");
  if (!have_version) return std::unexpected("w paczce brak share/vexlin-remote/VERSION");
  return info;
}

// Streams each entry from the reader to libarchive's disk writer. A failure returns at once and
// removes nothing, so the entries written before it stay in `dest`.
std::expected<void, std::string> extract_source(const Source& from, const std::filesystem::path& dest) {
  std::error_code ec;
  // The secure-symlink check walks every folder of the target path, so the
  // prefix itself must have none.
  const auto root = std::filesystem::canonical(dest, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dest.string(), ec.message()));
  auto reader = open_reader(from);
  if (!reader) return std::unexpected(reader.error());
  Writer writer(archive_write_disk_new());
  if (!writer) return std::unexpected("libarchive: brak pamięci");
  // Entry paths get the absolute folder in front, so the absolute-path
  // refusal cannot be asked of libarchive here; `inspect` refuses them and
  // the prefixing below never lets one through.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive* a = reader->get();
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(fmt::format("paczka uszkodzona: {}", archive_error_string(a)));
    auto path = clean_path(archive_entry_pathname(e));
    if (!path) return std::unexpected(path.error());
    if (auto ok = check_entry(e, *path); !ok) return std::unexpected(ok.error());
    // The root entry is `dest` itself, which already exists and keeps its own mode and time.
    if (path->empty()) continue;
    // `*path` has to be relative here: joining an absolute path would replace `root` instead of
    // extending it.
    const std::string target = (root / *path).string();
    archive_entry_set_pathname(e, target.c_str());
    // Keeps the nine permission bits alone. The sticky bit, which `check_entry` lets through, goes
    // here: 01755 becomes 0755.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(writer.get(), e) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("zapis {}: {}", *path, archive_error_string(writer.get())));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return std::unexpected(fmt::format("paczka uszkodzona: {}", archive_error_string(a)));
      // Each block carries its offset in the file, so gaps in a sparse entry stay in their places.
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return std::unexpected(fmt::format("zapis {}: {}", *path, archive_error_string(writer.get())));
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("zapis {}: {}", *path, archive_error_string(writer.get())));
  }
  // Folder modes and times are put off until the close, so it can still fail and its result
  // counts. Freeing the writer alone would lose the error, and here even a warning is a failure.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return std::unexpected(fmt::format("zapis: {}", archive_error_string(writer.get())));
  return {};
}

}  // namespace

std::expected<File, std::string> File::create_in(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // ENOENT can also mean that `dir` is missing; the named attempt then fails too and its error is
  // reported.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (dir / ".vxr-package-XXXXXX").string();
    // Fills the X's in `name` in place, so the unlink below sees the real name. The file is open
    // for reading and writing, for its owner only, as with the first attempt.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return std::unexpected(fmt::format("plik paczki w {}: {}", dir.string(), std::strerror(errno)));
  return File(fd);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed before the other's is taken over, and `other` is left with
    // -1, so no descriptor is closed twice.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// 0 also stands for no file and for a failed query, so it does not prove that an open file is
// empty.
uint64_t File::size() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::expected<Info, std::string> inspect(std::span<const uint8_t> bytes, const Limits& limits) {
  return inspect_source(Source{bytes, nullptr}, limits);
}

std::expected<Info, std::string> inspect(const File& file, const Limits& limits) {
  return inspect_source(Source{{}, &file}, limits);
}

std::expected<void, std::string> extract(std::span<const uint8_t> bytes, const std::filesystem::path& dest) {
  return extract_source(Source{bytes, nullptr}, dest);
}

std::expected<void, std::string> extract(const File& file, const std::filesystem::path& dest) {
  return extract_source(Source{{}, &file}, dest);
}

}  // namespace vxr::app::updater::package
