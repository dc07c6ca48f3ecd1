#include "identity/stored_file.h"

#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vxr::app::detail {

namespace {

// The n-th copy set aside, the newest first: "<name>.bad", "<name>.bad.1", ...
std::filesystem::path bad_copy(const std::filesystem::path& path, int n) {
  auto bad = path;
  bad += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
  return bad;
}

}  // namespace

void set_aside(const std::filesystem::path& path, std::string_view reason) {
  // Each older copy moves up one place and the oldest drops out, so a second
  // broken file never replaces what the first one held.
  for (int n = kBadCopies - 1; n > 0; --n) {
    const auto from = bad_copy(path, n - 1), to = bad_copy(path, n);
    if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      core::log::warn("app", "kopia {} nie da się przenieść: {}", from.string(), std::strerror(errno));
    }
  }
  const auto bad = bad_copy(path, 0);
  if (std::rename(path.c_str(), bad.c_str()) != 0) {
    core::log::warn("app", "plik {} odrzucony ({}), nie da się go odłożyć: {}", path.string(), reason,
                    std::strerror(errno));
    return;
  }
  core::log::warn("app", "plik {} odrzucony ({}), zachowany jako {}", path.string(), reason, bad.string());
}

}  // namespace vxr::app::detail
