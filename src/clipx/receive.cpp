// The receiving half: a dated folder per offer below the receive root, files
// appended chunk by chunk, their digests and sizes checked at their end, and
// the received items put on the clipboard when the offer is done.
#include "clipx/clipx.h"

#include "clip/clipsession/recv_dir.h"
#include "fs/walk_below.h"
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <system_error>

#include <QStandardPaths>
#include <QString>

namespace vxr::app::clipx {

namespace stdfs = std::filesystem;
namespace log = core::log;
using vxr::fs::Fd;

namespace {


stdfs::path joined(const std::vector<std::string>& parts, size_t count) {
  stdfs::path out;
  for (size_t k = 0; k < count; ++k) out /= parts[k];
  return out;
}

// Opens the folder `dir` (itself not a link either) and walks the first
// `count` of `parts` below it without following a link, creating missing
// folders (0777 before the mask) when `create`.
std::expected<Fd, std::error_code> open_below(const stdfs::path& dir,
                                              const std::vector<std::string>& parts, size_t count,
                                              bool create) {
  vxr::fs::BelowOptions options{.follow_base = false};
  if (create) options.make_mode = 0777;
  return vxr::fs::open_folder_below(dir, joined(parts, count), options);
}

std::expected<Fd, std::error_code> open_file_below(const stdfs::path& dir,
                                                   const std::vector<std::string>& rel) {
  // Non-blocking: a FIFO in the file's place fails instead of hanging the writer.
  return vxr::fs::open_file_below(dir, joined(rel, rel.size()), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK,
                                  0666, {.follow_base = false, .make_mode = 0777});
}

void remove_file_below(const stdfs::path& dir, const std::vector<std::string>& rel) {
  auto parent = open_below(dir, rel, rel.size() - 1, false);
  if (parent) ::unlinkat(parent->get(), rel.back().c_str(), 0);
}

void remove_folder(const stdfs::path& dir) {
  (void)core::clipsession::remove_below(dir.parent_path(), dir.filename());
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string path_text(const stdfs::path& p) {
  // Received names came from JSON text, the root from the environment: lossy
  // only where the root itself is not UTF-8.
  QString q = QString::fromLocal8Bit(p.native().data(), static_cast<qsizetype>(p.native().size()));
  return q.toStdString();
}

// The offer's folder, created exclusively: a name already taken gets "-2",
// "-3"... so two offers never share one.
std::expected<stdfs::path, std::string> make_receive_folder(const stdfs::path& root,
                                                            const std::string& name) {
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) return std::unexpected("write_error");
  for (int n = 1; n < 1000; ++n) {
    auto dir = root / (n == 1 ? name : name + "-" + std::to_string(n));
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    if (errno != EEXIST) return std::unexpected("write_error");
  }
  return std::unexpected("write_error");
}

}  // namespace

std::expected<std::vector<std::string>, std::string> check_rel(std::string_view path) {
  namespace cx = core::clipxfer;
  auto refused = [](cx::PathFault fault) { return std::unexpected(std::string(cx::fault_code(fault))); };
  if (auto fault = cx::text_fault(path)) return refused(*fault);
  std::vector<std::string> parts;
  for (size_t pos = 0; pos <= path.size();) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const auto part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || (part == "." && !parts.empty())) continue;
    if (auto fault = cx::name_fault(part)) return refused(*fault);
    parts.emplace_back(part);
  }
  return parts;
}

std::optional<std::vector<std::string>> safe_rel(std::string_view path) {
  auto rel = check_rel(path);
  if (!rel) return std::nullopt;
  return std::move(*rel);
}

std::string receive_folder_name(std::chrono::system_clock::time_point now, uint32_t id) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d-%02d-%u", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, id);
  return buf;
}

std::expected<stdfs::path, std::string> default_receive_root() {
  // The XDG download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs), else
  // ~/Downloads, made with the first receive folder when missing: never a
  // runtime folder, which is emptied at logout with the files in it.
  const auto downloads =
      QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
  if (downloads.empty()) return std::unexpected("brak folderu pobranych plików");
  return stdfs::path(downloads) / "Orvane";
}

ClipX::ClipX(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

// One offer being received into its own folder: its files, each opened at
// its first chunk and held to its end, so a path changed meanwhile cannot
// take the rest of its bytes elsewhere. Used by one receiving call at a time.
class ClipX::Receive {
 public:
  Receive(stdfs::path dir, std::vector<std::string> roots) : dir_(std::move(dir)), roots_(std::move(roots)) {}

  const stdfs::path& dir() const { return dir_; }

  void expect(uint64_t i, std::vector<std::string> rel, uint64_t size) {
    files_.insert_or_assign(i, InFile{std::move(rel), size});
  }

  std::expected<void, std::string> chunk(uint64_t i, std::string_view body) {
    auto f = files_.find(i);
    if (f == files_.end()) return std::unexpected("unknown_offer");
    auto& file = f->second;
    // Chunks after a failed one would land in the wrong place.
    if (file.failed) return std::unexpected(*file.failed);
    auto failed = [&](std::string text) {
      file.failed = text;
      file.file.reset();  // it takes no more
      return std::unexpected(std::move(text));
    };
    if (!file.file) {
      auto fd = open_file_below(dir_, file.rel);
      struct stat st{};
      if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return failed("write_error");
      file.held = static_cast<uint64_t>(st.st_size);
      file.file = std::move(*fd);
    }
    if (file.held + file.written + body.size() > file.size) return failed("too_large");
    const auto* data = reinterpret_cast<const uint8_t*>(body.data());
    if (!body.empty() && !core::clipsession::write_all(file.file->get(), data, body.size())) {
      return failed("write_error");
    }
    file.sha.update({data, body.size()});
    file.written += body.size();
    return {};
  }

  std::expected<void, std::string> file_end(uint32_t id, uint64_t i, std::string_view sha256) {
    auto node = files_.extract(i);
    if (!node) return std::unexpected("unknown_offer");
    auto& file = node.mapped();
    std::string want(sha256);
    std::transform(want.begin(), want.end(), want.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // A short file whose bytes so far match is still incomplete.
    const bool ok = file.sha.finish_hex() == want && file.written == file.size;
    log::info(kLogTarget, "pliki: oferta {} pozycja {} odebrana, sha256 {}", id, i,
              ok ? "zgodny" : "NIEZGODNY");
    const bool opened = file.file.has_value();
    file.file.reset();
    if (!ok) {
      remove_file_below(dir_, file.rel);
      return std::unexpected("checksum");
    }
    // An empty file that got no chunk is created here, so the done step never
    // names a missing item.
    if (!opened) (void)open_file_below(dir_, file.rel);
    return {};
  }

  // The received items, or none while a file has not ended.
  std::optional<std::vector<std::string>> items() const {
    if (!files_.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& r : roots_) out.push_back(path_text(dir_ / r));
    return out;
  }
  size_t missing() const { return files_.size(); }

 private:
  struct InFile {
    std::vector<std::string> rel;
    uint64_t size = 0;     // declared
    uint64_t written = 0;  // appended and hashed, beyond what the file held at its opening
    core::clipxfer::Sha256 sha{};
    std::optional<std::string> failed{};  // the failure of a chunk; no more are taken
    std::optional<vxr::fs::Fd> file{};
    uint64_t held = 0;  // its length when it was opened
  };

  stdfs::path dir_;
  std::vector<std::string> roots_;
  std::map<uint64_t, InFile> files_;
};

ClipX::~ClipX() = default;

std::expected<stdfs::path, std::string> ClipX::receive_root() const {
  if (options_.receive_root) return options_.receive_root();
  return default_receive_root();
}

std::expected<void, std::string> ClipX::recv_begin(const std::string& window, uint32_t id,
                                                   const std::vector<OfferItem>& items) {
  // Every path is checked before anything is created: a refused offer leaves
  // nothing behind. A path given twice, or a file that another entry treats
  // as its folder, could only overwrite or mix files.
  std::vector<std::vector<std::string>> rels;
  std::map<std::string, bool> kinds;  // joined path -> dir
  for (const auto& item : items) {
    auto rel = check_rel(item.path);
    if (!rel) return std::unexpected(rel.error());
    if (!kinds.emplace(join(*rel), item.dir).second) return std::unexpected("bad_path");
    rels.push_back(std::move(*rel));
  }
  for (const auto& rel : rels) {
    std::vector<std::string> prefix;
    for (size_t k = 0; k + 1 < rel.size(); ++k) {
      prefix.push_back(rel[k]);
      if (auto it = kinds.find(join(prefix)); it != kinds.end() && !it->second) {
        return std::unexpected("bad_path");
      }
    }
  }
  auto root = receive_root();
  if (!root) return std::unexpected("write_error");
  auto dir = make_receive_folder(*root, receive_folder_name(options_.now(), id));
  if (!dir) return std::unexpected(dir.error());
  log::info(kLogTarget, "pliki: odbiór oferty {} do {} ({} pozycji)", id, dir->string(),
            items.size());
  std::vector<std::string> roots;
  for (const auto& rel : rels) {
    if (std::find(roots.begin(), roots.end(), rel.front()) == roots.end()) roots.push_back(rel.front());
  }
  auto in = std::make_unique<Receive>(*dir, std::move(roots));
  for (size_t k = 0; k < items.size(); ++k) {
    const auto& rel = rels[k];
    if (items[k].dir) {
      if (!open_below(*dir, rel, rel.size(), true)) return std::unexpected("write_error");
    } else {
      in->expect(items[k].i, rel, items[k].size);
    }
  }
  incoming_.insert_or_assign(InKey{window, id}, std::move(in));
  return {};
}

std::expected<void, std::string> ClipX::recv_chunk(const std::string& window, uint32_t id,
                                                   uint64_t i, std::string_view body) {
  auto it = incoming_.find(InKey{window, id});
  if (it == incoming_.end()) return std::unexpected("unknown_offer");
  return it->second->chunk(i, body);
}

std::expected<void, std::string> ClipX::recv_file_end(const std::string& window, uint32_t id,
                                                      uint64_t i, std::string_view sha256) {
  auto it = incoming_.find(InKey{window, id});
  if (it == incoming_.end()) return std::unexpected("unknown_offer");
  return it->second->file_end(id, i, sha256);
}

std::expected<std::string, std::string> ClipX::recv_done(const std::string& window, uint32_t id) {
  auto node = incoming_.extract(InKey{window, id});
  if (!node) return std::unexpected("unknown_offer");
  const Receive& in = *node.mapped();
  auto items = in.items();
  if (!items) {
    log::warn(kLogTarget, "pliki: oferta {} niekompletna - brak {} plików, usuwam", id, in.missing());
    remove_folder(in.dir());
    return std::unexpected("incomplete");
  }
  if (!options_.clipboard) return std::unexpected("brak schowka");
  if (auto set = options_.clipboard->set_clipboard_files(*items); !set) return std::unexpected(set.error());
  return path_text(in.dir());
}

void ClipX::recv_cancel(const std::string& window, uint32_t id) {
  auto node = incoming_.extract(InKey{window, id});
  if (!node) return;
  log::info(kLogTarget, "pliki: odbiór oferty {} przerwany - usuwam {}", id, node.mapped()->dir().string());
  remove_folder(node.mapped()->dir());
}

void ClipX::drop_window(const std::string& window) {
  {
    std::lock_guard guard(out_mutex_);
    outgoing_.erase(window);
  }
  std::vector<uint32_t> ids;
  for (const auto& [key, in] : incoming_) {
    if (key.first == window) ids.push_back(key.second);
  }
  for (auto id : ids) recv_cancel(window, id);
}

std::expected<void, std::string> ClipX::reveal(std::string_view dir_text) {
  auto root = receive_root();
  if (!root) return std::unexpected("bad_path");
  const stdfs::path dir(dir_text);
  if (!dir.is_absolute()) return std::unexpected("bad_path");
  // Component by component below the root, no "..", each step a real folder
  // (not a link), so only a receive folder can be opened, never a file.
  auto d = dir.begin();
  for (auto r = root->begin(); r != root->end(); ++r, ++d) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (d == dir.end() || *d != *r) return std::unexpected("bad_path");
  }
  std::vector<std::string> below;
  for (; d != dir.end(); ++d) {
    if (d->empty() || *d == ".") continue;
    if (*d == "..") return std::unexpected("bad_path");
    below.push_back(d->string());
  }
  if (!open_below(*root, below, below.size(), false)) return std::unexpected("bad_path");
  if (!options_.open_folder) return std::unexpected("no opener");
  return options_.open_folder(dir);
}

}  // namespace vxr::app::clipx
