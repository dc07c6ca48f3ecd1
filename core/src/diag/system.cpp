// Operating system, processor and memory figures from /proc and /etc.
#include "diag/system.h"

#include "diag/readers.h"

#include <charconv>
#include <cmath>
#include <set>

namespace vxr::core::diag::detail {
namespace {

using json = nlohmann::json;

// A missing value becomes JSON null. A present one goes through lossy_utf8 first, because
// nlohmann::json throws on dumping a string that is not valid UTF-8.
json text_or_null(const std::optional<std::string>& v) {
  return v ? json(lossy_utf8(*v)) : json();
}

// Value of KEY=value in os-release, unquoted as a shell would.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  for (auto line : split_lines(text)) {
    line = trim(line);
    // The length test must come first, as it keeps line[key.size()] in range. Requiring '=' right
    // after the key stops a longer name from matching: VERSION_ID_X=1 fails for VERSION_ID at the
    // underscore.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      continue;
    }
    std::string_view v = line.substr(key.size() + 1);
    std::string out;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      char q = v.front();
      // Stops at the matching quote, or at the end of the line if there is none. A backslash
      // escapes the next character only inside double quotes; inside single quotes it is copied as
      // it stands.
      for (size_t i = 1; i < v.size() && v[i] != q; ++i) {
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
    } else {
      out = std::string(v);
    }
    return out;
  }
  return std::nullopt;
}

// Key: value lines of /proc/cpuinfo, one block per processor.
using CpuBlock = std::vector<std::pair<std::string, std::string>>;

// Keeps one block open at the end of the list. A blank line opens another only if the current one
// has entries, and a last empty one is dropped, so no returned block is empty and cpu_object can
// use the size as a processor count.
std::vector<CpuBlock> cpu_blocks(const std::string& text) {
  std::vector<CpuBlock> blocks(1);
  for (auto line : split_lines(text)) {
    if (trim(line).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    blocks.back().emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

std::optional<std::string> field(const CpuBlock& b, std::string_view key) {
  for (const auto& [k, v] : b) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// from_chars stops at the first character that does not fit, so "12abc" gives 12. It skips no
// leading space, so callers trim or cut first. Overflow and text without digits give nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || s.empty()) return std::nullopt;
  (void)end;
  return v;
}

// Reads a line such as "MemTotal:  16384 kB": the part after the colon is trimmed, cut at the
// first space and scaled, giving 16384 * 1024 = 16777216 bytes. Without a unit, find returns npos
// and the whole rest is parsed.
std::optional<uint64_t> meminfo_bytes(const std::string& text, std::string_view key) {
  for (auto line : split_lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    auto rest = trim(line.substr(colon + 1));
    auto kib = number<uint64_t>(rest.substr(0, rest.find(' ')));
    if (!kib) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

// Unsigned subtraction that stops at 0 instead of wrapping to a huge value.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

CpuTimes cpu_times(const std::filesystem::path& root) {
  CpuTimes t;
  auto text = read_text(under(root, "/proc/stat"));
  if (!text) return t;
  for (auto line : split_lines(*text)) {
    if (line.substr(0, 3) != "cpu") continue;
    // "cpu" followed by a space is the aggregate line; anything else after the prefix, as in
    // "cpu0", is one processor and is only counted.
    if (line.size() > 3 && line[3] != ' ') {
      ++t.logical;  // cpuN
      continue;
    }
    std::vector<uint64_t> v;
    for (size_t at = 3; at < line.size();) {
      size_t b = line.find_first_not_of(' ', at);
      if (b == std::string_view::npos) break;
      size_t e = line.find(' ', b);
      auto n = number<uint64_t>(line.substr(b, e == std::string_view::npos ? e : e - b));
      if (!n) break;
      v.push_back(*n);
      at = e == std::string_view::npos ? line.size() : e;
    }
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    for (size_t i = 0; i < v.size() && i < 8; ++i) t.total += v[i];
    // For "cpu  100 0 50 800 50 0 0 0" the total is 1000 and idle is 800 + 50 = 850. Fewer than
    // four counters leave the sample invalid, since idle is the fourth.
    if (v.size() > 3) t.idle += v[3];
    if (v.size() > 4) t.idle += v[4];
    t.valid = v.size() >= 4;
  }
  return t;
}

// Works on the difference of two samples: total up by 200 and idle up by 150 gives 25.0. Null when
// a sample is invalid or the total did not grow, which also rules out division by zero.
json usage_pct(const CpuTimes& before, const CpuTimes& after) {
  if (!before.valid || !after.valid || after.total <= before.total) return json();
  double total = double(after.total - before.total);
  // The iowait counter can go backwards, so the idle difference must not wrap.
  double idle = double(minus(after.idle, before.idle));
  double pct = (total - idle) / total * 100.0;
  if (!std::isfinite(pct)) return json();
  return round1(std::clamp(pct, 0.0, 100.0));
}

json os_object(const Sources& src) {
  auto kernel = [&](const char* name) { return read_value(under(src.root, std::string("/proc/sys/kernel/") + name)); };
  json os = json::object();
  auto machine = src.machine ? src.machine() : std::nullopt;
  os["arch"] = machine && !machine->empty() ? lossy_utf8(*machine) : std::string("x86_64");
  os["family"] = "linux";
  os["host"] = text_or_null(kernel("hostname"));
  os["kernel"] = text_or_null(kernel("osrelease"));
  auto type = kernel("ostype");
  if (!type) {
    os["name"] = "Linux";
  } else {
    os["name"] = valid_utf8(*type) ? json(*type) : json();
  }
  std::optional<std::string> version;
  // The first file that can be read decides, even if it has neither key; the second is tried only
  // when the first is unreadable.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = read_text(under(src.root, file));
    if (!text) continue;
    version = os_release_value(*text, "PRETTY_NAME");
    if (!version || version->empty()) version = os_release_value(*text, "VERSION_ID");
    break;
  }
  os["version"] = version && !version->empty() ? text_or_null(version) : json();
  return os;
}

uint64_t uptime_secs(const Sources& src, int64_t now) {
  int64_t boot = 0;
  if (auto text = read_text(under(src.root, "/proc/stat"))) {
    for (auto line : split_lines(*text)) {
      if (line.substr(0, 6) == "btime ") boot = number<int64_t>(trim(line.substr(6))).value_or(0);
    }
  }
  return now > boot ? uint64_t(now - boot) : 0;
}

json cpu_object(const Sources& src, const CpuTimes& before, const CpuTimes& after) {
  json cpu = json::object();
  auto text = read_text(under(src.root, "/proc/cpuinfo"));
  auto blocks = text ? cpu_blocks(*text) : std::vector<CpuBlock>{};
  // /proc/stat is preferred for the count; the number of cpuinfo blocks is used only when it
  // listed no processor.
  uint64_t threads = after.logical ? after.logical : blocks.size();
  cpu["threads"] = threads;
  if (threads == 0) {
    cpu["brand"] = nullptr;
    cpu["freq_mhz"] = nullptr;
  } else {
    // Gives first something to refer to when /proc/stat counted processors but cpuinfo has no
    // blocks. The brand is then an empty string, not null.
    const CpuBlock none;
    const CpuBlock& first = blocks.empty() ? none : blocks.front();
    cpu["brand"] = lossy_utf8(field(first, "model name").value_or(""));
    uint64_t mhz = 0;
    // The sysfs figure is in kHz, so 2400000 becomes 2400. The cpuinfo fallback is already in MHz
    // and loses its fraction: "2399.998" becomes 2399.
    if (auto khz = read_u64(under(src.root, "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"))) {
      mhz = *khz / 1000;
    } else if (auto f = field(first, "cpu MHz")) {
      mhz = number<double>(*f).transform([](double d) { return uint64_t(d > 0 ? d : 0); }).value_or(0);
    }
    cpu["freq_mhz"] = mhz;
  }
  // Core ids repeat in each package, so a core is identified by the pair with its physical id.
  // Hardware threads of one core share a pair and count once: two packages of 4 cores with 16
  // threads give 8.
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& b : blocks) {
    if (auto core = field(b, "core id")) cores.emplace(field(b, "physical id").value_or(""), *core);
  }
  cpu["cores"] = cores.empty() ? json() : json(uint64_t(cores.size()));
  cpu["usage_pct"] = usage_pct(before, after);
  return cpu;
}

json memory_object(const Sources& src) {
  auto text = read_text(under(src.root, "/proc/meminfo")).value_or("");
  uint64_t total = meminfo_bytes(text, "MemTotal").value_or(0);
  uint64_t used;
  // MemAvailable is the kernel's own estimate and is missing on old kernels; there, free memory,
  // buffers and page cache together stand in for it.
  if (auto avail = meminfo_bytes(text, "MemAvailable")) {
    used = minus(total, *avail);
  } else {
    used = minus(total, meminfo_bytes(text, "MemFree").value_or(0) + meminfo_bytes(text, "Buffers").value_or(0) +
                            meminfo_bytes(text, "Cached").value_or(0));
  }
  uint64_t swap_total = meminfo_bytes(text, "SwapTotal").value_or(0);
  json mem = json::object();
  mem["total"] = total;
  mem["used"] = used;
  mem["swap_total"] = swap_total;
  mem["swap_used"] = minus(swap_total, meminfo_bytes(text, "SwapFree").value_or(0));
  return mem;
}

}  // namespace vxr::core::diag::detail
