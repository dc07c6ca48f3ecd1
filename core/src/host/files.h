// The host's reader of its small private files (update grants, remembered
// computers); they are written through fs::write_private.
//
// Plain blocking calls; the host task runs them itself (the files are tiny).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vxr::core::host {

// The whole file; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace vxr::core::host
