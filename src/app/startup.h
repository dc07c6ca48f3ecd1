// The update log and the version bookkeeping of every start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vxr::app {

// The start line for the previous content of "last_version".
std::string start_line(std::string_view version, std::string_view previous, bool background);

// Reads "last_version", writes the start line to logs/update.log beside
// identity.json (the updater's log writer) and the current version back. Failures are ignored.
void record_start(const std::filesystem::path& data_dir, const std::filesystem::path& identity_dir,
                  bool background, int64_t unix_secs);

}  // namespace vxr::app
