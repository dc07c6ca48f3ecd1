// The update log and the version bookkeeping of every start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vxr::app::updater {

// Logs "aktualizacja: {message}" and appends "{secs} v{version} {message}"
// to logs/update.log beside identity.json; failures are ignored.
void ulog(const std::filesystem::path& identity_dir, std::string_view message, int64_t unix_secs);

}  // namespace vxr::app::updater

namespace vxr::app {

// The start line for the previous content of "last_version".
std::string start_line(std::string_view version, std::string_view previous, bool background);

// Reads "last_version", writes the start line with ulog and the current
// version back. Failures are ignored.
void record_start(const std::filesystem::path& data_dir, const std::filesystem::path& identity_dir,
                  bool background, int64_t unix_secs);

}  // namespace vxr::app
