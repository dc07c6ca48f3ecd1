// The wallpaper module's files: crash-safe writes and the state file's form.
// Internal to the module.
#pragma once

#include "wallpaper/wallpaper.h"

#include <cstdint>
#include <span>

namespace vxr::core::wallpaper {

// Replaces `path` with `bytes` so that a crash leaves either the old or the
// new content: a temporary file in the same folder (created 0600, then given
// `mode`), flushed to disk, renamed over `path`, then the folder flushed.
// Fails with the system's error text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const uint8_t> bytes, unsigned mode);

// Writes the addresses as a compact JSON array, file mode 0600.
std::expected<void, std::string> write_state(const std::filesystem::path& path,
                                             const std::vector<std::optional<std::string>>& uris);

// Reads a state file: a JSON array of strings or nulls. A file that cannot be
// read fails with Retry and the system's error text; content that is no such
// array fails with BadFile and the JSON reader's message.
std::expected<std::vector<std::optional<std::string>>, RestoreError> read_state(
    const std::filesystem::path& path);

}  // namespace vxr::core::wallpaper
