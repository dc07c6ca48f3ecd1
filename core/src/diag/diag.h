// The diagnostics report a viewer can ask for: operating system, processor,
// memory, disks and their SMART verdicts, battery, temperature sensors and the
// crash records of the last week, as one JSON object (keys of every object in
// ascending byte order; sizes in bytes, times in seconds since 1970).
//
// On Linux the figures come from /proc, /sys, statvfs, /etc/os-release,
// `smartctl` when installed, and the crash records that systemd-coredump,
// systemd-pstore and kdump-tools keep. Nothing here fails: a piece that cannot
// be read becomes null or an empty list.
//
// Threads: collect blocks (a 200 ms processor sample, the SMART scan and then
// one external command per disk, all disks at once, each command bounded by
// 10 s, so a little over 20 s at most); call it on a worker of the blocking
// pool. Sources must stay valid for the call, and `command` may be called
// from several threads at once.
#pragma once

#include "runtime/clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxr::core::diag {

inline constexpr int kFormatVersion = 1;
inline constexpr std::chrono::milliseconds kCpuSample{200};
inline constexpr std::chrono::seconds kCommandLimit{10};
inline constexpr int64_t kErrorWindowSecs = 604'800;  // 7 days
inline constexpr size_t kMaxErrors = 20;
// The SMART status of a disk whose report could not be read (smartctl needs
// root to open a disk, or it failed or ran out of time).
inline constexpr const char* kSmartUnavailable = "unavailable";

// What a finished external command left.
struct CommandResult {
  int exit_status = 0;  // its exit status; a killed or crashed program gives none at all
  std::string out;      // standard output; empty when it was not valid UTF-8
};

// Starts `program` (an absolute path, never looked up on PATH) with `args`,
// standard input empty, standard error discarded, and returns what it printed
// once it exits. None when it cannot start, dies from a signal, or is still
// running after `limit` on `clock` (it is then killed with SIGKILL).
std::optional<CommandResult> run_command(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::nanoseconds limit = kCommandLimit,
                                         const runtime::Clock& clock = *runtime::system_clock());

// Standard output of a command that exited with status 0, else none.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args);

// Space of one mounted file system.
struct DiskSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // available to an unprivileged user
};

// Where the report's facts come from. system() reads the machine; tests point
// `root` at a folder of fixture files laid out like / and replace the rest.
struct Sources {
  // /proc, /sys, /etc, /dev and /var/lib are read below this folder.
  std::filesystem::path root = "/";
  std::function<int64_t()> now_unix;                  // wall clock, seconds since 1970
  std::function<void()> cpu_pause;                    // between the two processor samples
  std::function<std::optional<std::string>()> machine;  // the machine type (uname)
  std::function<std::optional<DiskSpace>(const std::string& mount)> space;  // statvfs
  std::function<std::optional<CommandResult>(const std::string& program,
                                             const std::vector<std::string>& args)>
      command;
  // Where smartctl may be installed; the first executable one is used.
  std::vector<std::filesystem::path> smartctl = {"/usr/sbin/smartctl", "/sbin/smartctl"};

  static Sources system();
};

// The whole report.
nlohmann::json collect(const Sources& sources);
nlohmann::json collect();
// The host's diagnostics report: collect() of this machine.
inline nlohmann::json report() { return collect(); }

namespace platform {
// The "errors" array: crash records of the last 7 days, newest first, at most 20.
nlohmann::json recent_errors(const Sources& sources);
// The "smart" array: one verdict per whole disk that smartctl lists, with
// the status kSmartUnavailable for a disk whose report could not be read.
nlohmann::json smart(const Sources& sources);
// The battery object, or null without a system battery.
nlohmann::json battery(const Sources& sources);
// The value of the first line of `text` whose part before the first ":",
// trimmed, equals `key`: the rest of that line after the ":", trimmed.
std::optional<std::string> line_value(const std::string& text, const std::string& key);
}  // namespace platform

}  // namespace vxr::core::diag
