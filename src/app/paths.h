// Where the application keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace vxr::app {

// Whether this is a test instance: VXR_DATA_DIR is set (any value).
bool test_instance();

// VXR_DATA_DIR when set, else $XDG_DATA_HOME/app.vexlin.remote, else
// ~/.local/share/app.vexlin.remote; none without any of them.
std::optional<std::filesystem::path> data_dir();

// "logs" in the data directory of a test instance, else the log file's
// per-user folder.
std::filesystem::path log_dir(const std::filesystem::path& data_dir);

// The folder of identity.json (and of the trust files and logs/update.log).
std::filesystem::path identity_dir(const std::filesystem::path& data_dir);

}  // namespace vxr::app
