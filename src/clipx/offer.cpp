// The sending half: what is copied as an offer, its files read in pieces, and
// the digest of what was read in order.
#include "clipx/clipx.h"

#include "fs/walk_below.h"
#include "text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vxr::app::clipx {

namespace stdfs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

using crypto::text::lossy_utf8;
using crypto::text::valid_utf8;

}  // namespace

core::json::Ordered to_json(const OfferItem& item) {
  core::json::Ordered j;
  j["i"] = item.i;
  j["path"] = item.path;
  j["size"] = item.size;
  j["dir"] = item.dir;
  return j;
}

core::json::Status read_json(const core::json::Doc& doc, OfferItem& out) {
  OfferItem item;
  if (doc.is_array()) {
    if (doc.size() < 2 || doc.size() > 4) return std::unexpected("expected [i, path, size?, dir?]");
    if (auto st = core::json::read_json(doc[0], item.i); !st) return st;
    if (auto st = core::json::read_json(doc[1], item.path); !st) return st;
    if (doc.size() > 2) {
      if (auto st = core::json::read_json(doc[2], item.size); !st) return st;
    }
    if (doc.size() > 3) {
      if (auto st = core::json::read_json(doc[3], item.dir); !st) return st;
    }
  } else {
    core::json::Fields f(doc);
    f.required("i", item.i).required("path", item.path).optional("size", item.size).optional(
        "dir", item.dir);
    if (!f.ok()) return f.status();
  }
  out = std::move(item);
  return {};
}

std::optional<std::string> demo(const char* name) {
  if (!std::getenv("VXR_DATA_DIR")) return std::nullopt;
  const char* value = std::getenv(name);
  if (!value || !*value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

DemoHooks demo_hooks() {
  return {demo("VXR_DEMO_OFFER").has_value(), demo("VXR_DEMO_AUTOGET").has_value()};
}

bool demo_retry() { return std::getenv("VXR_DATA_DIR") && std::getenv("VXR_DEMO_RETRY"); }

std::expected<void, std::string> walk(const stdfs::path& base, const stdfs::path& rel,
                                      Listed& list, uint64_t& total) {
  const auto full = base / rel;
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0) return std::unexpected(sys_text(errno));
  if (S_ISLNK(st.st_mode)) return {};
  if (list.size() >= kMaxEntries) return std::unexpected("too_large");
  auto text = lossy_utf8(rel.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  if (S_ISREG(st.st_mode)) {
    total += static_cast<uint64_t>(st.st_size);
    if (total > kMaxTotal) return std::unexpected("too_large");
    list.emplace_back(core::clipxfer::Source{base, rel, st.st_dev, st.st_ino},
                      OfferItem{list.size(), std::move(text), static_cast<uint64_t>(st.st_size), false});
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  list.emplace_back(core::clipxfer::Source{base, rel, st.st_dev, st.st_ino},
                    OfferItem{list.size(), std::move(text), 0, true});
  DIR* d = ::opendir(full.c_str());
  if (!d) return std::unexpected(sys_text(errno));
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // by byte value
  for (const auto& n : names) {
    if (auto r = walk(base, rel / n, list, total); !r) return r;
  }
  return {};
}

std::expected<Listed, std::string> build_offer(const std::vector<std::string>& sources) {
  Listed list;
  uint64_t total = 0;
  for (std::string_view src : sources) {
    while (src.starts_with("file://")) src.remove_prefix(7);
    const stdfs::path path(src);
    // "a/b/" names b as well; only an ordinary last name counts.
    const auto trimmed = path.has_filename() ? path : path.parent_path();
    const auto name = trimmed.filename();
    const auto parent = trimmed.parent_path();
    if (src.empty() || name.empty() || name == "." || name == ".." || parent.empty() ||
        trimmed == parent) {
      continue;
    }
    if (auto r = walk(parent, name, list, total); !r) return std::unexpected(r.error());
  }
  return list;
}

std::expected<std::vector<OfferItem>, std::string> ClipX::files(const std::string& window) {
  std::vector<std::string> sources;
  if (auto hook = demo("VXR_DEMO_OFFER")) {
    for (size_t pos = 0; pos <= hook->size();) {
      const size_t end = std::min(hook->find(';', pos), hook->size());
      if (end > pos) sources.push_back(hook->substr(pos, end - pos));
      pos = end + 1;
    }
  } else if (options_.clipboard) {
    sources = options_.clipboard->clipboard_files().value_or(std::vector<std::string>{});
  }
  auto listed = build_offer(sources);
  if (!listed) return std::unexpected(listed.error());
  std::vector<core::clipxfer::Source> paths;
  std::vector<OfferItem> items;
  for (auto& [p, item] : *listed) {
    paths.push_back(std::move(p));
    items.push_back(std::move(item));
  }
  std::lock_guard guard(out_mutex_);
  auto& out = outgoing_[window];
  // The same list again (the window focused anew while its files are being
  // sent) keeps what was read of them; another list starts afresh.
  if (!out.offer || *out.offer != paths) {
    out.sent.clear();
    out.generation = next_generation_++;
  }
  out.offer = std::move(paths);
  return items;
}

namespace {

// The offered file, only if it is still the regular file that was offered.
// No link on the way and none in the file's place, no FIFO or device: those
// would read another file, or block.
std::shared_ptr<vxr::fs::Fd> open_offered(const core::clipxfer::Source& source) {
  auto fd = vxr::fs::open_file_below(source.base, source.rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return nullptr;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != source.dev ||
      st.st_ino != source.ino) {
    return nullptr;
  }
  return std::make_shared<vxr::fs::Fd>(std::move(*fd));
}

}  // namespace

std::expected<std::string, std::string> ClipX::read(const std::string& window, uint64_t i,
                                                    uint64_t offset) {
  core::clipxfer::Source source;
  uint64_t generation = 0;
  std::shared_ptr<vxr::fs::Fd> file;
  {
    std::lock_guard guard(out_mutex_);
    auto it = outgoing_.find(window);
    if (it == outgoing_.end() || !it->second.offer || i >= it->second.offer->size()) {
      return std::unexpected("unknown_offer");
    }
    source = (*it->second.offer)[i];
    generation = it->second.generation;
    if (auto s = it->second.sent.find(i); s != it->second.sent.end() && offset != 0) file = s->second.file;
  }
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected("read_error");
  }
  // A read from the start is a new pass over the file (its stream began
  // again): it opens the file anew.
  const bool opened = !file;
  if (opened) file = open_offered(source);
  if (!file) return std::unexpected("read_error");
  std::string buf(kReadChunk, '\0');
  ssize_t n;
  do {
    n = ::pread(file->get(), buf.data(), buf.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("read_error");
  buf.resize(static_cast<size_t>(n));

  std::lock_guard guard(out_mutex_);
  auto it = outgoing_.find(window);
  // A window closed or an offer replaced while the file was read: the bytes
  // are returned, the new offer's digests are not touched.
  if (it == outgoing_.end() || it->second.generation != generation) return buf;
  auto& sent = it->second.sent;
  if (opened) {
    // The stream has moved on to this file: no other stays open.
    for (auto& [k, other] : sent) {
      if (k != i) other.file.reset();
    }
  }
  auto& reading = sent[i];
  if (opened) reading.file = file;
  if (offset == 0) {
    reading.next = 0;
    reading.sha = core::clipxfer::Sha256{};
  }
  if (offset == reading.next) {
    reading.sha.update({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
    reading.next += buf.size();
  }
  return buf;
}

std::expected<std::string, std::string> ClipX::read_sha(const std::string& window, uint64_t i) {
  std::lock_guard guard(out_mutex_);
  auto it = outgoing_.find(window);
  if (it == outgoing_.end() || !it->second.offer) return std::unexpected("unknown_offer");
  auto& sent = it->second.sent;
  core::clipxfer::Sha256 sha;
  if (auto s = sent.find(i); s != sent.end()) {
    sha = s->second.sha;
    sent.erase(s);  // the file's end: its descriptor goes
  }
  return sha.finish_hex();
}

}  // namespace vxr::app::clipx
