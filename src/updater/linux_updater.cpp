// The Linux updater: release manifests over libcurl, minisign signatures
// checked with libsodium before the package is opened, the package unpacked
// by libarchive into a fresh folder beside the install root (same file
// system), then swapped in by one atomic exchange of the two folders.
#include "proto/json.h"
#include "updater/children.h"
#include "updater/http.h"
#include "updater/minisign.h"
#include "updater/package.h"
#include "updater/release.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

// Finds a newer release, fetches and verifies its package, and puts it in place of the running
// installation. Data passes through one object in a fixed order: check() asks the endpoints and
// yields an Update, download() turns that into a verified file, install() unpacks, probes and
// exchanges the trees, and restart() replaces this process with the new program. After the
// exchange previous_ holds the replaced tree's path, so restart() can go back if the new program
// cannot be executed. The version comparison near the end decides what counts as newer, both for
// the manifest and for the package's own version.
extern char** environ;

namespace vxr::app::updater {
namespace fs = std::filesystem;
namespace json = core::json;
namespace {

constexpr std::string_view kLeftoverTag = ".vxr-update-";
// How long the leaving program's children get to end when asked.
constexpr std::chrono::milliseconds kChildGrace{2000};

// One installation at a time in this process, whichever job started it: an
// installation the job stopped waiting for may still run.
std::mutex& install_lock() {
  static std::mutex m;
  return m;
}

// For a root /opt/app this gives ".app.vxr-update-". install() names its folder by it and
// remove_leftovers() deletes by it, so the two must keep sharing this function. The root's own
// name keeps installations under one parent from deleting each other's folders.
std::string leftover_prefix(const fs::path& root) {
  return "." + root.filename().string() + std::string(kLeftoverTag);
}

// Returns at most the first 256 bytes. An empty file gives an empty string; nullopt means the file
// could not be opened.
std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  char buf[256];
  // A file shorter than the buffer puts the stream in a failed state, which is the normal case
  // here, so gcount() and not the stream tells how much arrived.
  in.read(buf, sizeof buf);
  s.assign(buf, static_cast<size_t>(in.gcount()));
  return s;
}

// What the check takes from a manifest: its version and its packages by
// platform, read as the generic tree they are.
struct ManifestDoc {
  std::string version;
  json::Value platforms;
};

json::Status read_json(const json::Doc& doc, ManifestDoc& out) {
  json::Fields f(doc);
  f.required("version", out.version).required("platforms", out.platforms);
  // check() looks the platform up by key, which needs an object. Tested only once both fields were
  // read, so an earlier field error is the one reported.
  if (f.ok() && !out.platforms.is_object()) return std::unexpected(json::Error("platforms: expected an object"));
  return f.status();
}

// One platform's package.
struct PackageDoc {
  std::string url, signature;
};

json::Status read_json(const json::Doc& doc, PackageDoc& out) {
  json::Fields f(doc);
  f.required("url", out.url).required("signature", out.signature);
  return f.status();
}

// Where a manifest endpoint's answer leaves the check.
struct Manifest {
  // When set, doc is empty, so this has to be tested before doc is used.
  bool nothing_newer = false;  // 204
  ManifestDoc doc;
};

// Sorts an answer three ways: 204 is nothing newer, another 2xx must carry a valid manifest, and
// the rest becomes an error text that starts with the URL, so check() can join several and still
// tell them apart.
std::expected<Manifest, std::string> fetch_manifest(const std::string& url, std::chrono::milliseconds limit) {
  http::Options o;
  o.headers = {{"Accept", "application/json"}};
  o.total_timeout = limit;
  o.max_body = 1 << 20;
  auto r = http::get(url, o);
  if (!r) return std::unexpected(fmt::format("{}: {}", url, r.error()));
  if (r->status == 204) return Manifest{true, {}};
  if (r->status < 200 || r->status > 299) return std::unexpected(fmt::format("{}: odpowiedź {}", url, r->status));
  auto doc = json::read_text<ManifestDoc>(r->body);
  // The comparison with 0.0.0 only asks whether the version parses: a malformed one gives nullopt,
  // and the order itself is ignored.
  if (!doc || !compare_versions(doc->version, "0.0.0"))
    return std::unexpected(fmt::format("{}: nieprawidłowy manifest", url));
  return Manifest{false, std::move(*doc)};
}

// Runs `program --version` and returns what it printed, within `limit`.
std::expected<std::string, std::string> probe_version(const fs::path& program, std::chrono::milliseconds limit) {
  int fds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of spawned programs; the dup2 action below
  // gives the child a copy without that flag as its standard output. A stray copy of the write end
  // in another process would delay end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe nieudane");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string path = program.string();
  char arg1[] = "--version";
  char* argv[] = {const_cast<char*>(path.c_str()), arg1, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading. While it is open, read() cannot report
  // end of file even after the child has ended, and the probe would run into its limit.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns the error number itself, hence rc and not errno.
    return std::unexpected(fmt::format("nowy program nie startuje: {}", std::strerror(rc)));
  }
  std::string out;
  // One deadline for the whole reading loop, so slow output or interrupted polls do not restart
  // the clock. With a limit of 5000 ms and 1200 ms gone, the next poll waits at most 3800 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    // Further output is still read but dropped, so a talkative program neither blocks on a full
    // pipe nor grows this string. The size is tested before appending, so the result can reach
    // 4095 + 512 = 4607 bytes.
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  // Has to come before waitpid(), which has no time limit of its own. The child is reaped on
  // either path, so no zombie stays behind.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::unexpected("nowy program nie odpowiedział na --version w czasie");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("nowy program zakończył --version błędem");
  return out;
}

// The last whitespace-separated word must equal the version exactly, so a program name may come
// first: "remote 1.4.0\n" matches 1.4.0, "remote 1.4.0 beta" does not.
bool prints_version(const std::string& out, const std::string& version) {
  std::istringstream words(out);
  std::string w, last;
  while (words >> w) last = w;
  return last == version;
}

// Both paths must exist and lie on one file system. A second call with the same arguments undoes
// the first, which the cancel path and restart() rely on.
std::expected<void, std::string> exchange(const fs::path& a, const fs::path& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(fmt::format("zamiana folderów nieudana: {}", std::strerror(errno)));
  return {};
}

class LinuxUpdater final : public ReleaseUpdater {
 public:
  LinuxUpdater(LinuxUpdaterConfig config, minisign::PublicKey key)
      : config_(std::move(config)), key_(key) {}

  // Gives the root when the program runs from an installed tree that this user may not write, so
  // its owner has to update it. nullopt covers both a tree that can be replaced from here and a
  // program outside an installed tree.
  std::optional<fs::path> updated_by_package() override {
    if (installed_tree() && !writable()) return config_.install_root;
    return std::nullopt;
  }

  std::expected<std::optional<Update>, std::string> check() override {
    if (auto ok = check_installed(); !ok) return std::unexpected(ok.error());
    // Never while a late installation still fills its folder.
    if (std::unique_lock lock(install_lock(), std::try_to_lock); lock.owns_lock())
      remove_leftovers(config_.install_root);
    // Every endpoint's failure, in order: the primary's is as telling as the
    // fallback's.
    std::string failures;
    // The first endpoint with a valid answer settles the check, even if that answer is "nothing
    // newer" or lacks a package for this platform. Later ones are asked only after a failure.
    for (const auto& url : config_.endpoints) {
      auto m = fetch_manifest(url, config_.request_timeout);
      if (!m) {
        (failures += failures.empty() ? "" : "; ") += m.error();
        continue;
      }
      if (m->nothing_newer) return std::optional<Update>{};
      const std::string& version = m->doc.version;
      auto order = compare_versions(version, config_.running_version);
      // Equal and older versions stop here. The manifest's version already parsed in
      // fetch_manifest(), so a missing order means the running version does not parse.
      if (!order || *order <= 0) return std::optional<Update>{};
      const auto& platforms = m->doc.platforms;
      auto entry = platforms.find(std::string(kPlatform));
      PackageDoc package;
      if (entry == platforms.end() || !read_json(json::to_doc(*entry), package))
        return std::unexpected(fmt::format("wersja {} nie ma paczki dla {}", version, kPlatform));
      return Update{version, std::move(package.url), std::move(package.signature)};
    }
    return std::unexpected(failures.empty() ? std::string("brak adresów manifestu") : failures);
  }

  std::expected<package::File, std::string> download(const Update& update, const ChunkHandler& on_chunk) override {
    // Into a file, never into memory: a body without a length may run up to
    // the size limit before it is refused.
    std::error_code ec;
    // On failure temp_directory_path(ec) yields an empty path, which the next line turns into
    // /tmp.
    fs::path dir = config_.download_dir.empty() ? fs::temp_directory_path(ec) : config_.download_dir;
    if (dir.empty()) dir = "/tmp";
    auto file = package::File::create_in(dir);
    if (!file) return std::unexpected(file.error());
    http::Options o;
    o.total_timeout = config_.request_timeout;
    o.max_body = config_.max_package;
    o.on_chunk = on_chunk;
    o.body_fd = file->fd();
    auto r = http::get(update.url, o);
    if (!r) return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299) return std::unexpected(fmt::format("odpowiedź {}", r->status));
    if (auto ok = minisign::verify_file(key_, update.signature, file->fd()); !ok) return std::unexpected(ok.error());
    // The manifest's version is not signed; the one inside the signed
    // package is, and it alone decides.
    auto info = package::inspect(*file, config_.limits);
    if (!info) return std::unexpected(info.error());
    // A manifest that announces 2.1.0 over a signed package of 2.0.0 is refused here.
    if (info->version != update.version)
      return std::unexpected(fmt::format("paczka zawiera wersję {}, manifest podaje {}", info->version, update.version));
    // Repeats check()'s test on the signed version, so an old package with a genuine signature is
    // not accepted as an update.
    auto order = compare_versions(info->version, config_.running_version);
    if (!order || *order <= 0)
      return std::unexpected(fmt::format("wersja {} nie jest nowsza od {}", info->version, config_.running_version));
    return std::move(*file);
  }

  std::expected<void, std::string> install(const Update& update, const package::File& bytes,
                                           const std::atomic<bool>& cancel) override {
    // Refuses at once instead of queueing behind a running installation. The lock is held until
    // return, clean-up included, and check() skips its sweep meanwhile.
    std::unique_lock lock(install_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected("poprzednia instalacja jeszcze trwa");
    const fs::path root = config_.install_root;
    std::string tmpl = (root.parent_path() / (leftover_prefix(root) + "XXXXXX")).string();
    // mkdtemp() replaces the six X's in place, so it needs tmpl's own buffer, and tmpl holds the
    // real folder name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr)
      return std::unexpected(fmt::format("nie można utworzyć folderu obok {}: {}", root.string(), std::strerror(errno)));
    const fs::path fresh = tmpl;
    auto result = unpack_and_swap(update, bytes, cancel, fresh);
    if (!result) {
      std::error_code ec;
      // Errors of the removal are dropped: the installation's error is the one to report, and a
      // later check() tries again to delete what remains.
      fs::remove_all(fresh, ec);
      return result;
    }
    // The two folders traded names in the exchange, so the fresh path now leads to the old tree.
    previous_ = fresh;
    return {};
  }

  // Returns only on failure, with the reason, because a successful execv() does not come back.
  std::string restart() override {
    const fs::path program = config_.install_root / "bin" / "vexlin-remote";
    std::vector<std::string> args = config_.argv.empty() ? std::vector<std::string>{program.string()} : config_.argv;
    std::vector<char*> argv;
    // The pointers lead into args, which must stay alive and unchanged until the last execv()
    // below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Children the new program would never reap (the web engine's helpers)
    // end here, while this program still can wait for them.
    (void)end_children(kChildGrace);
    // Nothing this process holds open (listening sockets, the display
    // connection, files) may reach the new program; if the exec fails the
    // descriptors stay usable here.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(program.c_str(), argv.data());
    // Built before exchange() runs, since that call can overwrite errno.
    std::string why = fmt::format("restart nieudany: {}", std::strerror(errno));
    if (previous_.empty()) return why;
    // Put the previous tree back and run it, so the user still has a program.
    if (exchange(config_.install_root, previous_)) {
      // That path now holds the new tree that would not start; clearing it keeps another call from
      // swapping it back in. The program path below leads to the old program again.
      previous_.clear();
      execv(program.c_str(), argv.data());
    }
    return why;
  }

 private:
  // The program runs from an installed tree of its own version.
  bool installed_tree() const {
    const fs::path& root = config_.install_root;
    // The match is exact, newline included: for 1.4.0 the file must hold the six bytes "1.4.0\n".
    // Once a swap has put another version here the match fails, so check() ends before its sweep
    // could delete the old tree that restart() may need.
    auto v = read_small(root / "share" / "vexlin-remote" / "VERSION");
    return !root.empty() && v && *v == config_.running_version + "\n" &&
           fs::is_regular_file(root / "bin" / "vexlin-remote");
  }

  bool writable() const { return access(config_.install_root.c_str(), W_OK) == 0; }

  std::expected<void, std::string> check_installed() const {
    const fs::path& root = config_.install_root;
    if (!installed_tree() || !writable())
      return std::unexpected(fmt::format(
          "program nie działa z zainstalowanego drzewa, które może zmienić ({} nie ma share/vexlin-remote/VERSION z wersją {} albo nie da się go zapisać), więc nie może się zaktualizować",
          root.string(), config_.running_version));
    return {};
  }

  std::expected<void, std::string> unpack_and_swap(const Update& update, const package::File& bytes,
                                                   const std::atomic<bool>& cancel, const fs::path& fresh) {
    // The exchange comes after all the steps that can fail on the new tree, so until then the
    // installation at the root is untouched.
    if (auto ok = package::extract(bytes, fresh); !ok) return ok;
    // The fresh folder is private (mkdtemp) and the package's own root entry
    // is not applied: the new tree gets the old root's mode, so whoever could
    // run the program still can.
    struct stat old_root{};
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 040755
    // becomes 0755.
    if (stat(config_.install_root.c_str(), &old_root) != 0 || chmod(fresh.c_str(), old_root.st_mode & 07777) != 0)
      return std::unexpected(fmt::format("prawa folderu {}: {}", config_.install_root.string(), std::strerror(errno)));
    // Run from the fresh folder before the swap, so a program that cannot start on this system
    // does not replace a working one.
    auto printed = probe_version(fresh / "bin" / "vexlin-remote", config_.version_probe_timeout);
    if (!printed) return std::unexpected(printed.error());
    if (!prints_version(*printed, update.version))
      return std::unexpected(fmt::format("nowy program podaje inną wersję niż {}", update.version));
    if (cancel.load()) return std::unexpected("instalacja anulowana");
    if (auto ok = exchange(config_.install_root, fresh); !ok) return ok;
    // The job stopped waiting while the exchange ran: put the old tree back.
    if (cancel.load()) {
      (void)exchange(config_.install_root, fresh);
      return std::unexpected("instalacja anulowana");
    }
    return {};
  }

  LinuxUpdaterConfig config_;
  minisign::PublicKey key_;
  fs::path previous_;  // the replaced tree, until the restart
};

// An empty pre means a full release. Build metadata is checked by parse_semver() but not kept, as
// it has no say in the order.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// "0" and "10" pass; "01", empty text and values beyond 64 bits do not. Comparing p with the end
// refuses "1a", which from_chars would read as 1.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

// The pieces are views, so the text behind s must outlive them. Empty pieces are kept: "1..2"
// gives "1", "" and "2", which lets parse_semver() refuse such input.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The build part is cut off before the dash is searched, since it may hold a dash itself:
// 1.0.0+a-b has no prerelease. "1.2.0-rc.1+b7" gives 1, 2, 0 and pre {"rc", "1"}.
std::optional<SemVer> parse_semver(std::string_view s) {
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!ident_ok(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  SemVer v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (!ident_ok(id)) return std::nullopt;
      bool digits = id.find_first_not_of("0123456789") == std::string_view::npos;
      // An all-digit identifier must be a proper number, so rc.01 is refused while rc.1 and rc.0a
      // pass.
      if (digits && !number(id)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Numbers compare by value, so 9 comes before 10, which text order would reverse. A number ranks
// below a word, and words compare character by character.
int compare_ident(const std::string& a, const std::string& b) {
  auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;
  if (nb) return 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Gives -1, 0 or 1, or nullopt if either text is not a valid version; callers must not take
// nullopt for equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](uint64_t p, uint64_t q) { return p < q ? -1 : (p > q ? 1 : 0); };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // With equal numbers a full release outranks its prereleases: 1.4.0 against 1.4.0-rc.1 gives 1,
  // the reverse gives -1.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() ? (y->pre.empty() ? 0 : 1) : -1;
  for (size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i)
    if (int c = compare_ident(x->pre[i], y->pre[i])) return c;
  // The shared identifiers are equal, so the longer list ranks higher: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return cmp(x->pre.size(), y->pre.size());
}

// An unusable public key fails here, so no updater object exists without a parsed key.
std::expected<std::unique_ptr<ReleaseUpdater>, std::string> make_linux_updater(LinuxUpdaterConfig config) {
  auto key = minisign::parse_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  std::unique_ptr<ReleaseUpdater> u = std::make_unique<LinuxUpdater>(std::move(config), *key);
  return u;
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Copied at once, because a later change to the environment may invalidate getenv()'s pointer.
    // A variable set to nothing gives an empty string, not nullopt.
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

namespace {
bool allowed_test_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/");
}
}  // namespace

LinuxUpdaterConfig linux_updater_config(std::vector<std::string> endpoints, std::string public_key,
                                        std::string running_version, const EnvLookup& env) {
  LinuxUpdaterConfig c;
  c.endpoints = std::move(endpoints);
  c.public_key = std::move(public_key);
  c.running_version = std::move(running_version);
  // An unknown root stays an empty path, which installed_tree() refuses, so check() reports an
  // error instead of this function failing.
  c.install_root = default_install_root().value_or(fs::path());
  c.argv = own_arguments();
  // The overrides below count only when VXR_DATA_DIR is set.
  if (!env("VXR_DATA_DIR")) return c;
  if (auto urls = env("VXR_DEMO_UPDATE_URLS")) {
    std::vector<std::string> list;
    for (auto part : split(*urls, ';'))
      if (!part.empty() && allowed_test_url(part) && list.size() < 2) list.emplace_back(part);
    // If no entry of the list was accepted, the endpoints passed in stay.
    if (!list.empty()) c.endpoints = std::move(list);
  }
  if (auto key = env("VXR_DEMO_UPDATE_KEY"); key && !key->empty()) c.public_key = *key;
  if (auto root = env("VXR_DEMO_INSTALL_ROOT"); root && !root->empty()) c.install_root = *root;
  return c;
}

// Two levels up from the program file: /opt/app/bin/vexlin-remote gives /opt/app. The link follows
// renames, so after an exchange it would lead to the old tree's new place; the root has to be read
// before that.
std::optional<fs::path> default_install_root() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().parent_path();
}

// The kernel ends each argument with a NUL byte, so spaces, newlines and empty arguments survive.
// If nothing can be read the list is empty, and restart() passes the program's path instead.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

// Goes by name prefix alone and cannot tell an abandoned folder from one being filled, so the
// caller must hold install_lock(), as check() does.
void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  const std::string prefix = leftover_prefix(root);
  // With ec given, a parent folder that cannot be opened yields an empty range instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(root.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove_all(e.path(), ignored);
    }
  }
}

}  // namespace vxr::app::updater
