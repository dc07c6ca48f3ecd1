// The log file behind the logging facade: one line per record in
// "vxr.log" of a per-user log folder, rotated to the one backup "vxr.log.1"
// when it has grown past 5 MiB, level chosen by the VXR_LOG variable.
//
// Line format: seconds since 1970, ".", milliseconds as three digits, " ",
// the level word padded to five characters, " ", the target, ": ", the
// message, LF.
#pragma once

#include "log/log.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace spdlog::details {
struct log_msg;
}

namespace vxr::core::logfile {

// A file above this size is moved to the backup before the next line.
constexpr uint64_t kRotateAbove = 5 * 1024 * 1024;

// The level named by a VXR_LOG value: the text after its last "=" (the whole
// value without one), matched without regard to case against off, error,
// warn, info, debug and trace; anything else, or no value, gives info.
log::Level level_from_env(const char* value);

// The per-user log folder: $XDG_STATE_HOME/Vexlin Remote, else
// $HOME/.local/state/Vexlin Remote, else that path relative. Creates nothing.
std::filesystem::path default_log_dir();

// One formatted line, LF included.
std::string format_line(const spdlog::details::log_msg& msg);

// The sink writing `path` (mode 0600 when created); exposed for tests.
std::shared_ptr<spdlog::sinks::sink> make_file_sink(std::filesystem::path path);

// Creates `dir`, installs the file log as the process-wide sink with the
// level of VXR_LOG and writes the start line. Returns the log file's path,
// or a failure text (the folder could not be made, or a logger was already
// installed). Call once per process; a failure only means nothing is logged.
std::expected<std::filesystem::path, std::string> init_file_log(const std::filesystem::path& dir);

}  // namespace vxr::core::logfile
