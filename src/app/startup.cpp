/*
 * Logs each start and remembers the running version for the next one. record_start reads
 * last_version, lets start_line word the entry from it, and only then overwrites the file, since
 * the old content is what reveals an update.
 */
#include "app/startup.h"

#include "app/product.h"
#include "log/log.h"
#include "updater/updater.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace vxr::app {

namespace {
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

std::string start_line(std::string_view version, std::string_view previous, bool background) {
  const std::string_view suffix = background ? " (w tle)" : "";
  const auto prev = trim(previous);
  // The trimmed text is compared, so a trailing newline is no update. "0.1.11\n" before version
  // 0.1.12 gives "start 0.1.12 - po aktualizacji z 0.1.11".
  if (!previous.empty() && prev != version) {
    return fmt::format("start {}{} - po aktualizacji z {}", version, suffix, prev);
  }
  return fmt::format("start {}{}", version, suffix);
}

void record_start(const std::filesystem::path& data_dir, const std::filesystem::path& identity_dir,
                  bool background, int64_t unix_secs) {
  std::string previous;
  {
    // The block closes the reader before the same file is truncated below.
    std::ifstream in(data_dir / "last_version", std::ios::binary);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      previous = s.str();
    }
  }
  updater::append_update_log(identity_dir / "logs", kAppVersion, unix_secs,
                             start_line(kAppVersion, previous, background));
  std::ofstream out(data_dir / "last_version", std::ios::binary | std::ios::trunc);
  if (out) out << kAppVersion;
}

}  // namespace vxr::app
