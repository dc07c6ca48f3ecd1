// Launch at login through an XDG autostart entry: app.vexlin.remote.desktop
// in "$XDG_CONFIG_HOME/autostart" (default ~/.config/autostart). Only an
// installed copy registers itself: one under /usr, /opt or ~/.local. A test
// instance (`VXR_DATA_DIR` set) or a copy run from a build tree or a
// download folder never touches the entry.
//
// The entry starts the executable alone (no "--background"), through
// /bin/sh so that any path survives: a launcher looks the program of an
// Exec line up before it expands "%%", so a path holding "%" could never be
// the program itself (and /usr/bin/env would read a path holding "=" as a
// variable). Plain blocking calls, any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vxr::app::autostart {

// What the decisions depend on, read from the process by `current()`.
struct Env {
  std::optional<std::filesystem::path> exe{};  // /proc/self/exe; none when unknown
  bool data_dir_set = false;                 // VXR_DATA_DIR present, any value
  std::optional<std::string> home{};
  std::optional<std::string> xdg_config_home{};
  static Env current();
};

// Whether this copy may register itself at all.
bool available(const Env& env = Env::current());

// Writes (enabled) or removes the entry. When not available: success, and
// nothing is touched. Failures: "brak ścieżki programu", "brak HOME" (no
// folder for the entry can be derived) or the system's message of a failed
// folder creation or write. Removing ignores every failure. An entry that
// already holds exactly the new content is not rewritten.
std::expected<void, std::string> set(bool enabled, const Env& env = Env::current());

// The entry's path; none without HOME and an absolute XDG_CONFIG_HOME.
std::optional<std::filesystem::path> entry_path(const Env& env);

// The entry's exact text for an executable.
std::string entry_text(const std::filesystem::path& exe);

// The Exec value that starts `exe` without arguments:
//   /bin/sh -c "exec \"\$0\"" "<path>"
// as the desktop-entry rules write it: each argument in double quotes with
// `"`, `\``, `$` and `\` escaped, then the string escapes of a key file on
// top (so each of those backslashes is doubled) and `%` doubled.
std::string exec_line(const std::filesystem::path& exe);

}  // namespace vxr::app::autostart
