#include "updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace vxr::app::updater::package {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

constexpr std::string_view kProgram = "bin/vexlin-remote";
constexpr std::string_view kVersionFile = "share/vexlin-remote/VERSION";

std::expected<Reader, std::string> open_reader(std::span<const uint8_t> bytes) {
  Reader r(archive_read_new());
  if (!r) return std::unexpected("libarchive: brak pamięci");
  archive_read_support_filter_gzip(r.get());
  archive_read_support_format_tar(r.get());
  if (archive_read_open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(fmt::format("paczka nieczytelna: {}", archive_error_string(r.get())));
  return r;
}

// The entry's path without a leading "./" and trailing "/", or why it is
// refused. "." alone (the tree's root) gives "".
std::expected<std::string, std::string> clean_path(std::string_view p) {
  if (p.starts_with("/")) return std::unexpected(fmt::format("ścieżka bezwzględna w paczce: {}", p));
  std::string out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(fmt::format("ścieżka z \"..\" w paczce: {}", p));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool in_layout(const std::string& path, bool is_dir) {
  if (path.empty()) return is_dir;
  if (path == "bin" || path == "share") return is_dir;
  return path.starts_with("bin/") || path.starts_with("share/");
}

std::expected<void, std::string> check_entry(archive_entry* e, const std::string& path) {
  const mode_t type = archive_entry_filetype(e);
  const char* shown = archive_entry_pathname(e);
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

}  // namespace

std::expected<Info, std::string> inspect(std::span<const uint8_t> bytes, const Limits& limits) {
  auto reader = open_reader(bytes);
  if (!reader) return std::unexpected(reader.error());
  archive* a = reader->get();
  Info info;
  bool have_program = false;
  bool have_version = false;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      return std::unexpected(fmt::format("paczka uszkodzona: {}", archive_error_string(a)));
    if (++info.entries > limits.max_entries)
      return std::unexpected(fmt::format("paczka ma ponad {} wpisów", limits.max_entries));
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) return std::unexpected("wpis paczki bez nazwy");
    auto path = clean_path(raw);
    if (!path) return std::unexpected(path.error());
    if (auto ok = check_entry(e, *path); !ok) return std::unexpected(ok.error());

    const bool is_version = *path == kVersionFile;
    if (*path == kProgram) {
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
      if (info.unpacked > limits.max_unpacked)
        return std::unexpected(fmt::format("paczka po rozpakowaniu ma ponad {} B", limits.max_unpacked));
      if (is_version && content.size() < 256) content.append(buf, static_cast<size_t>(n));
    }
    if (is_version) {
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

std::expected<void, std::string> extract(std::span<const uint8_t> bytes,
                                         const std::filesystem::path& dest) {
  std::error_code ec;
  // The secure-symlink check walks every folder of the target path, so the
  // prefix itself must have none.
  const auto root = std::filesystem::canonical(dest, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dest.string(), ec.message()));
  auto reader = open_reader(bytes);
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
    if (path->empty()) continue;
    const std::string target = (root / *path).string();
    archive_entry_set_pathname(e, target.c_str());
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
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return std::unexpected(fmt::format("zapis {}: {}", *path, archive_error_string(writer.get())));
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("zapis {}: {}", *path, archive_error_string(writer.get())));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return std::unexpected(fmt::format("zapis: {}", archive_error_string(writer.get())));
  return {};
}

}  // namespace vxr::app::updater::package
