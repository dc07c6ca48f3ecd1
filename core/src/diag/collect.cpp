/*
 * Builds the report by running one reader after another over a single Sources value and storing
 * each result under a fixed key. The processor figure needs two readings, so its counters are
 * sampled on both sides of a pause before the other readers run. One reading of the clock serves
 * both the timestamp and the uptime.
 */
#include "diag/diag.h"
#include "diag/system.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <thread>

namespace vxr::core::diag {

Sources Sources::system() {
  Sources s;
  s.now_unix = [] { return runtime::system_clock()->unix_secs(); };
  s.cpu_pause = [] { std::this_thread::sleep_for(kCpuSample); };
  s.machine = []() -> std::optional<std::string> {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.machine);
  };
  s.space = [](const std::string& mount) -> std::optional<DiskSpace> {
    struct statvfs v {};
    if (::statvfs(mount.c_str(), &v) != 0) return std::nullopt;
    // Both counts are in units of f_frsize, and the cast comes first so that the product is
    // computed in 64 bits: 1,000 blocks of 4,096 bytes give 4,096,000.
    return DiskSpace{uint64_t(v.f_blocks) * v.f_frsize, uint64_t(v.f_bavail) * v.f_frsize};
  };
  s.command = [](const std::string& program, const std::vector<std::string>& args) {
    return run_command(program, args);
  };
  return s;
}

nlohmann::json collect(const Sources& src) {
  auto before = detail::cpu_times(src.root);
  if (src.cpu_pause) src.cpu_pause();
  auto after = detail::cpu_times(src.root);

  const int64_t now = src.now_unix ? src.now_unix() : 0;
  nlohmann::json r = nlohmann::json::object();
  r["v"] = kFormatVersion;
  // A clock at or before 1970 gives 0; the cast alone would turn -1 into a huge number.
  r["ts"] = now > 0 ? uint64_t(now) : uint64_t{0};
  r["os"] = detail::os_object(src);
  r["uptime_s"] = detail::uptime_secs(src, now);
  r["cpu"] = detail::cpu_object(src, before, after);
  r["memory"] = detail::memory_object(src);
  r["disks"] = detail::disks_array(src);
  r["smart"] = platform::smart(src);
  r["battery"] = platform::battery(src);
  r["temps"] = detail::temps_array(src);
  r["errors"] = platform::recent_errors(src);
  return r;
}

nlohmann::json collect() { return collect(Sources::system()); }

}  // namespace vxr::core::diag
