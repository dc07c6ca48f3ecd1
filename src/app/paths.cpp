/*
 * Derives the application's directories from environment variables, read again on each call.
 * VXR_DATA_DIR redirects the data directory and, through test_instance, the logs too.
 */
#include "app/paths.h"

#include "app/product.h"
#include "identity/identity.h"
#include "log/logfile.h"

#include <cstdlib>

namespace vxr::app {

namespace {
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset; joined with the identifier it would give a path relative to
  // the working directory.
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}
}  // namespace

bool test_instance() { return std::getenv("VXR_DATA_DIR") != nullptr; }

std::optional<std::filesystem::path> data_dir() {
  // Read without env_path, so a set but empty value still wins, in step with test_instance.
  if (const char* v = std::getenv("VXR_DATA_DIR")) return std::filesystem::path(v);
  if (auto xdg = env_path("XDG_DATA_HOME")) return *xdg / kIdentifier;
  if (auto home = env_path("HOME")) return *home / ".local/share" / kIdentifier;
  return std::nullopt;
}

std::filesystem::path log_dir(const std::filesystem::path& data_dir) {
  if (test_instance()) return data_dir / "logs";
  return core::logfile::default_log_dir();
}

std::filesystem::path identity_dir(const std::filesystem::path& data_dir) {
  return identity::path(data_dir).parent_path();
}

}  // namespace vxr::app
