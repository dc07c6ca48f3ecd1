// Crash records of the last week: process core dumps kept by systemd-coredump,
// kernel crash records kept by systemd-pstore and kdump-tools.
#include "diag/diag.h"
#include "diag/readers.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

namespace vxr::core::diag::platform {
namespace {

using json = nlohmann::json;

struct Entry {
  std::string kind, source, name;
  int64_t mtime = 0;
};

// The byte of a "\xNN" escape at the start of `text`. from_chars reads the
// two digits without the locale and for any byte value (the <cctype>
// classifiers are undefined for the negative chars of bytes >= 0x80).
std::optional<uint8_t> escaped_byte(std::string_view text) {
  if (text.size() < 4 || text[0] != '\\' || text[1] != 'x') return std::nullopt;
  uint8_t value = 0;
  const char* end = text.data() + 4;
  auto [at, ec] = std::from_chars(text.data() + 2, end, value, 16);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// "core.gnome\x2dshell.1000.<boot>.<pid>.<usec>.zst" → "gnome-shell": the
// second field, which systemd-coredump writes with \xNN escapes.
std::optional<std::string> coredump_program(const std::string& name) {
  if (name.rfind("core.", 0) != 0) return std::nullopt;
  size_t end = name.find('.', 5);
  std::string_view comm = std::string_view(name).substr(5, end == std::string::npos ? end : end - 5);
  if (comm.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < comm.size(); ++i) {
    if (auto byte = escaped_byte(comm.substr(i))) {
      out += static_cast<char>(*byte);
      i += 3;
    } else {
      out += comm[i];
    }
  }
  return detail::lossy_utf8(out);
}

struct Folder {
  const char* path;
  // kind and source of an entry, or none when it is no crash record
  std::optional<std::pair<std::string, std::string>> (*classify)(const std::string& name, bool is_dir);
};

const Folder kFolders[] = {
    {"/var/lib/systemd/coredump",
     [](const std::string& name, bool is_dir) -> std::optional<std::pair<std::string, std::string>> {
       if (is_dir) return std::nullopt;
       auto program = coredump_program(name);
       if (!program) return std::nullopt;
       return std::pair<std::string, std::string>{"crash", *program};
     }},
    // One folder (or file) per kernel record saved from persistent storage.
    {"/var/lib/systemd/pstore",
     [](const std::string&, bool) -> std::optional<std::pair<std::string, std::string>> {
       return std::pair<std::string, std::string>{"kernel_panic", "kernel"};
     }},
    // kdump-tools: one folder per crash, named by its time (YYYYMMDDHHMM).
    {"/var/crash",
     [](const std::string& name, bool is_dir) -> std::optional<std::pair<std::string, std::string>> {
       if (!is_dir || name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
         return std::nullopt;
       }
       return std::pair<std::string, std::string>{"kernel_panic", "kernel"};
     }},
};

}  // namespace

json recent_errors(const Sources& src) {
  const int64_t now = src.now_unix ? src.now_unix() : 0;
  std::vector<Entry> found;
  for (const auto& folder : kFolders) {
    std::vector<std::string> names;
    std::error_code ec;
    const auto dir = detail::under(src.root, folder.path);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());  // a reading order that does not depend on the disk
    for (const auto& name : names) {
      struct stat st {};
      if (::lstat((dir / name).c_str(), &st) != 0) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      if (!S_ISREG(st.st_mode) && !is_dir) continue;  // links are not followed
      const int64_t mtime = st.st_mtim.tv_sec;
      const int64_t age = now > mtime ? now - mtime : 0;
      if (age > kErrorWindowSecs) continue;
      auto kind = folder.classify(name, is_dir);
      if (!kind) continue;
      found.push_back({kind->first, kind->second, name, mtime});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  if (found.size() > kMaxErrors) found.resize(kMaxErrors);
  json out = json::array();
  for (const auto& e : found) {
    json item = json::object();
    item["kind"] = e.kind;
    item["msg"] = detail::lossy_utf8(e.name);
    item["source"] = e.source;
    item["ts"] = e.mtime > 0 ? uint64_t(e.mtime) : uint64_t{0};
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vxr::core::diag::platform
