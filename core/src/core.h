// Core start-up and the process-wide, write-once values it records before the
// host runs: the application's version and the core data directory. The first
// value set wins; later sets change nothing.
//
// Thread contract: safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vxr::core {

// Core start-up, called once by the application after its log is set up and
// before it reads its settings: records the version, creates the data
// directory with any missing parents (a failure is ignored), records it, and
// puts back a desktop picture that an earlier run left hidden. Never fails.
// Blocks while a picture is put back; install the application's main thread
// (wallpaper::set_main_thread) before calling it.
void init_core(std::string version, std::filesystem::path data_dir);

// The application version, none until set.
std::optional<std::string> app_version();
// Records the version; false when one was already recorded.
bool set_app_version(std::string version);

// The core data directory, none until set.
std::optional<std::filesystem::path> data_dir();
// Records the directory; false when one was already recorded.
bool set_data_dir(std::filesystem::path dir);

}  // namespace vxr::core
