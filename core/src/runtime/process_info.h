// The process-wide, write-once values that start-up records before the host
// runs: the application's version and the core data directory. The first
// value set wins; later sets change nothing. Every subsystem may read them.
//
// Thread contract: safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vxr::core {

// The application version, none until set.
std::optional<std::string> app_version();
// Records the version; false when one was already recorded.
bool set_app_version(std::string version);

// The core data directory, none until set.
std::optional<std::filesystem::path> data_dir();
// Records the directory; false when one was already recorded.
bool set_data_dir(std::filesystem::path dir);

}  // namespace vxr::core
