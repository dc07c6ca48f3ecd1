// Setting aside the settings' stored files that cannot be used, shared by
// identity.json and config.json (both read through proto/json_file.h).
// Internal to the application's settings modules.
#pragma once

#include <string_view>
#include <filesystem>
#include <string>

namespace vxr::app::detail {

// How many copies of unusable files set_aside keeps of one file.
inline constexpr int kBadCopies = 3;

// Moves a file that cannot be used to "<name>.bad" beside it, so that the
// defaults written in its place do not destroy what the user had, and logs
// the warning (target "app"). Copies set aside before move on to
// "<name>.bad.1", "<name>.bad.2"; the oldest beyond kBadCopies is dropped.
void set_aside(const std::filesystem::path& path, std::string_view reason);

}  // namespace vxr::app::detail
