/*
 * Decides whether this copy of the program may start at login and keeps its desktop entry in step
 * with that choice. `set` asks `available` first, then gets the file from `entry_path` and the
 * content from `entry_text`, whose Exec value `exec_line` builds. Every decision is taken from an
 * `Env` passed in, so only `Env::current` reads the process environment. The entry file is the
 * only state, and it is read back before each write.
 */
#include "autostart/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vxr::app::autostart {

namespace {

constexpr std::string_view kEntryName = "app.vexlin.remote.desktop";

// Keeps an unset variable apart from one set to an empty string.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Whether `path` lies inside `root`, compared by whole components, so that
// "/optical" is not inside "/opt".
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  // Something must be left after the root, so the root itself does not count as inside.
  return p != path.end();
}

std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overwrites in place; a failure part way leaves a truncated file, which the next `set` sees as
// different and writes again.
std::expected<void, std::string> write_all(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no `errno`, so EIO stands in; the value is saved before `close`
      // can change it.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on close, so this result counts too.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

Env Env::current() {
  Env env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) env.exe = exe;
  env.data_dir_set = std::getenv("VXR_DATA_DIR") != nullptr;
  env.home = env_var("HOME");
  env.xdg_config_home = env_var("XDG_CONFIG_HOME");
  return env;
}

bool available(const Env& env) {
  if (env.data_dir_set || !env.exe) return false;
  if (inside(*env.exe, "/usr") || inside(*env.exe, "/opt")) return true;
  // A relative HOME could never be a prefix of the absolute executable path, so it is ruled out
  // before the comparison.
  return env.home && env.home->starts_with('/') && inside(*env.exe, std::filesystem::path(*env.home) / ".local");
}

std::optional<std::filesystem::path> entry_path(const Env& env) {
  // An empty or relative XDG_CONFIG_HOME is treated as unset, as the base directory rules ask.
  if (env.xdg_config_home && env.xdg_config_home->starts_with('/')) {
    return std::filesystem::path(*env.xdg_config_home) / "autostart" / kEntryName;
  }
  if (env.home && !env.home->empty()) return std::filesystem::path(*env.home) / ".config" / "autostart" / kEntryName;
  return std::nullopt;
}

namespace {

// One argument in double quotes, as the desktop-entry rules quote it.
std::string quote_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The string escapes of a key file's value, and "%" doubled: the launcher
// reads "%%" as one "%", and a lone "%" as a field code.
std::string value_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The path is passed as "$0" rather than pasted into the script, so the shell never parses its
// characters.
std::string exec_line(const std::filesystem::path& exe) {
  // The shell runs its first argument after the script ($0) as it is.
  return value_escaped("/bin/sh -c " + quote_argument("exec \"$0\"") + " " + quote_argument(exe.string()));
}

std::string entry_text(const std::filesystem::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vexlin Remote\n"
         "Exec=" + exec_line(exe) + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> set(bool enabled, const Env& env) {
  // Comes before everything else, so a copy that may not register cannot remove an installed
  // copy's entry either.
  if (!available(env)) return {};
  if (!env.exe) return std::unexpected("brak ścieżki programu");
  auto path = entry_path(env);
  if (!path) return std::unexpected("brak HOME");
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return {};
  }
  const std::string text = entry_text(*env.exe);
  // A file that cannot be opened gives no value, which never equals the text, so a missing entry
  // falls through to the write.
  if (read_all(*path) == text) return {};
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return write_all(*path, text);
}

}  // namespace vxr::app::autostart
