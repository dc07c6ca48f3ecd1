// The wallpaper module's state file: its form, written through
// fs::write_private.
// Internal to the module.
#pragma once

#include "wallpaper/wallpaper.h"

#include <cstdint>
#include <span>

namespace vxr::core::wallpaper {

// Writes the addresses as a compact JSON array, file mode 0600.
std::expected<void, std::string> write_state(const std::filesystem::path& path,
                                             const std::vector<std::optional<std::string>>& uris);

// Reads a state file: a JSON array of strings or nulls. A file that cannot be
// read fails with Retry and the system's error text; content that is no such
// array fails with BadFile and the JSON reader's message.
std::expected<std::vector<std::optional<std::string>>, RestoreError> read_state(
    const std::filesystem::path& path);

}  // namespace vxr::core::wallpaper
