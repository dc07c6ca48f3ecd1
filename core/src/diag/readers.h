// Small readers shared by the diagnostics sources. Internal to the module.
#pragma once

#include "text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::diag::detail {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);
// The first line of a file without surrounding white space (sysfs values).
std::optional<std::string> read_value(const std::filesystem::path& path);
std::optional<uint64_t> read_u64(const std::filesystem::path& path);
std::optional<int64_t> read_i64(const std::filesystem::path& path);

std::string_view trim(std::string_view s);
std::vector<std::string_view> split_lines(std::string_view text);
// The one UTF-8 check and lossy converter (invalid bytes as U+FFFD).
using crypto::text::lossy_utf8;
using crypto::text::valid_utf8;
// `path` below `root`: "/proc/stat" with root "/x" is "/x/proc/stat".
std::filesystem::path under(const std::filesystem::path& root, const std::filesystem::path& path);
// One decimal, halves away from zero.
double round1(double v);
// Names in a folder, sorted by number where they end in digits after `prefix`
// ("hwmon2" before "hwmon10"); names without the prefix are left out.
std::vector<std::string> numbered(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace vxr::core::diag::detail
