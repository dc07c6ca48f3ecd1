// The parts of the diagnostics report, each from its own sources. Internal.
#pragma once

#include "diag/diag.h"

namespace vxr::core::diag::detail {

// The aggregate processor counters of /proc/stat and the number of processors.
struct CpuTimes {
  bool valid = false;
  uint64_t total = 0;
  uint64_t idle = 0;  // idle + iowait
  uint64_t logical = 0;
};
CpuTimes cpu_times(const std::filesystem::path& root);
nlohmann::json usage_pct(const CpuTimes& before, const CpuTimes& after);

nlohmann::json os_object(const Sources& src);
uint64_t uptime_secs(const Sources& src, int64_t now);
nlohmann::json cpu_object(const Sources& src, const CpuTimes& before, const CpuTimes& after);
nlohmann::json memory_object(const Sources& src);
nlohmann::json disks_array(const Sources& src);
nlohmann::json temps_array(const Sources& src);

}  // namespace vxr::core::diag::detail
