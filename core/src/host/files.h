// The host's writer of its small private files (update grants, remembered
// computers). A crash at any moment leaves either the old file or the new
// one, never neither: the bytes go to a temporary file in the same folder,
// which is synchronised to disk and renamed over the target, and then the
// folder itself is synchronised so the rename survives too.
//
// Plain blocking calls; the host task runs them itself (the files are tiny).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::core::host {

// The whole file; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to a new file at `path` (an existing one is removed first),
// mode 0600, created exclusively, fully written and fsync'ed. The error is
// the failing step with the system's text.
std::expected<void, std::string> write_synced(const std::filesystem::path& path,
                                              std::string_view bytes);

// The temporary path beside `path`: its extension replaced by "tmp", or
// ".tmp" added when it has none.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Replaces `path` crash-safely: write_synced to temp_path_for(path), rename
// over `path`, fsync the folder. On failure the temporary file may remain and
// `path` is untouched.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

}  // namespace vxr::core::host
