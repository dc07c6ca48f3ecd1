/*
 * Writes the update log and notes at each start whether the version differs from the last one
 * recorded. `record_start` reads the old version, lets `start_line` phrase the message, passes it
 * to `ulog` and then overwrites the record.
 */
#include "startup.h"

#include "log/log.h"
#include "product.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace vxr::app::updater {

void ulog(const std::filesystem::path& identity_dir, std::string_view message, int64_t unix_secs) {
  core::log::info("app", "aktualizacja: {}", message);
  std::error_code ec;
  const auto dir = identity_dir / "logs";
  std::filesystem::create_directories(dir, ec);
  // `ec` needs no check of its own: without the folder this open fails.
  std::ofstream out(dir / "update.log", std::ios::app | std::ios::binary);
  if (!out) return;
  out << fmt::format("{} v{} {}\n", unix_secs, kAppVersion, message);
}

}  // namespace vxr::app::updater

namespace vxr::app {

namespace {
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

// Version "1.3.0", previous "1.2.0\n" and `background` set give "start 1.3.0 (w tle) - po
// aktualizacji z 1.2.0"; an empty previous gives no update part.
std::string start_line(std::string_view version, std::string_view previous, bool background) {
  const std::string_view suffix = background ? " (w tle)" : "";
  const auto prev = trim(previous);
  if (!previous.empty() && prev != version) {
    return fmt::format("start {}{} - po aktualizacji z {}", version, suffix, prev);
  }
  return fmt::format("start {}{}", version, suffix);
}

void record_start(const std::filesystem::path& data_dir, const std::filesystem::path& identity_dir,
                  bool background, int64_t unix_secs) {
  std::string previous;
  {
    std::ifstream in(data_dir / "last_version", std::ios::binary);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      previous = s.str();
    }
  }
  updater::ulog(identity_dir, start_line(kAppVersion, previous, background), unix_secs);
  // `trunc` empties the file, so the old version must have been read by now.
  std::ofstream out(data_dir / "last_version", std::ios::binary | std::ios::trunc);
  if (out) out << kAppVersion;
}

}  // namespace vxr::app
