#include "clip/clipxfer_collect.h"

#include "text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vxr::core::clipxfer {

namespace fs = std::filesystem;

// ---- collect -------------------------------------------------------------------

namespace {

using crypto::text::valid_utf8;

struct Walker {
  Collected out;
  uint64_t total = 0;
  fs::path base;  // the folder of the copied item being walked

  std::expected<void, std::string> walk(const fs::path& disk, const std::string& rel);
  std::expected<void, std::string> walk_folder(const fs::path& disk, const std::string& rel);
};

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::expected<void, std::string> Walker::walk(const fs::path& disk, const std::string& rel) {
  // Checked before the item is looked at, so a link or pipe as the
  // 10,001st item stops the collection too.
  if (out.entries.size() >= kMaxEntries) return std::unexpected("too_many_files");
  struct stat st;
  if (::lstat(disk.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (S_ISREG(st.st_mode)) {
    total += static_cast<uint64_t>(st.st_size);
    if (total > kMaxTotal) return std::unexpected("too_large");
    out.entries.push_back(FileEntry{static_cast<uint32_t>(out.entries.size()), rel,
                                    static_cast<uint64_t>(st.st_size), false});
    out.sources.emplace_back(Source{base, rel, st.st_dev, st.st_ino});
    return {};
  }
  if (S_ISDIR(st.st_mode)) return walk_folder(disk, rel);
  return {};  // symbolic link, device, pipe, socket: nothing to send
}

std::expected<void, std::string> Walker::walk_folder(const fs::path& disk, const std::string& rel) {
  out.entries.push_back(FileEntry{static_cast<uint32_t>(out.entries.size()), rel, 0, true});
  out.sources.emplace_back(std::nullopt);
  std::error_code ec;
  fs::directory_iterator it(disk, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an unreadable rest of the listing is skipped
    names.push_back(it->path().filename().native());
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!valid_utf8(name)) {
      out.skipped_names.push_back(disk / name);
      continue;
    }
    if (auto r = walk(disk / name, rel + "/" + name); !r) return r;
  }
  return {};
}

}  // namespace

bool is_utf8(std::string_view text) { return valid_utf8(text); }

std::expected<Collected, std::string> collect(const std::vector<fs::path>& paths) {
  Walker w;
  for (const auto& given : paths) {
    // "/a/b/" names b, as "/a/b" does.
    std::string text = given.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    fs::path p(text);
    auto name = p.filename();
    if (p.empty() || name.empty() || name == "." || name == "..") {
      return std::unexpected("bad_path");
    }
    if (!valid_utf8(name.native())) {
      w.out.skipped_names.push_back(p);
      continue;
    }
    w.base = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (auto r = w.walk(p, name.native()); !r) return std::unexpected(r.error());
  }
  return std::move(w.out);
}

}  // namespace vxr::core::clipxfer
