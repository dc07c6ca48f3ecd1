// Temperature sensors (hwmon) and the system battery (power_supply).
#include "diag/system.h"
#include "diag/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vxr::core::diag {
namespace detail {

using json = nlohmann::json;

// temp{N}_input of every hwmon device, devices and sensors in number order;
// labelled "{device name} {sensor label}" (or "temp{N}" without a label).
json temps_array(const Sources& src) {
  json out = json::array();
  const auto base = under(src.root, "/sys/class/hwmon");
  for (const auto& dev : numbered(base, "hwmon")) {
    const auto dir = base / dev;
    // A device without a readable name goes by its folder, for example "hwmon2".
    std::string name = lossy_utf8(read_value(dir / "name").value_or(dev));
    std::vector<std::pair<uint64_t, std::string>> sensors;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string f = it->path().filename().string();
      const std::string_view suffix = "_input";
      // At least one character must stand between "temp" and "_input". This also keeps the length
      // computed below from wrapping around: "temp_input" is refused here.
      if (f.rfind("temp", 0) != 0 || f.size() <= 4 + suffix.size() ||
          f.compare(f.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      // "temp12_input" has 12 characters; less 4 and 6 that leaves 2, the "12".
      std::string digits = f.substr(4, f.size() - 4 - suffix.size());
      uint64_t n = 0;
      auto [end_ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (err != std::errc() || end_ptr != digits.data() + digits.size()) continue;
      // The number is for sorting, so that 2 comes before 10; the text is kept to rebuild the
      // exact file name.
      sensors.emplace_back(n, digits);
    }
    std::sort(sensors.begin(), sensors.end());
    for (const auto& [n, digits] : sensors) {
      auto milli = read_i64(dir / ("temp" + digits + "_input"));
      if (!milli) continue;
      // hwmon reports thousandths of a degree: 45250 becomes 45.25 and is reported as 45.3.
      // Readings of zero or below are left out.
      double c = double(*milli) / 1000.0;
      if (!std::isfinite(c) || c <= 0) continue;
      auto label = read_value(dir / ("temp" + digits + "_label"));
      json t = json::object();
      t["c"] = round1(c);
      // An empty label counts as a missing one, so sensor 1 of "coretemp" becomes "coretemp
      // temp1".
      t["label"] = name + " " + (label && !label->empty() ? lossy_utf8(*label) : "temp" + digits);
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace detail

namespace platform {

using json = nlohmann::json;
using detail::read_u64;
using detail::read_value;

// The first power supply of type Battery that powers the system (scope
// "Device" marks the batteries of mice and headsets).
json battery(const Sources& src) {
  const auto base = detail::under(src.root, "/sys/class/power_supply");
  std::vector<std::filesystem::path> supplies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    supplies.push_back(it->path());
  }
  // A directory is listed in no particular order; sorting makes the choice of the first battery
  // repeatable, BAT0 before BAT1.
  std::sort(supplies.begin(), supplies.end());
  for (const auto& dir : supplies) {
    // A missing file compares unequal to any text: a supply without a type is skipped, while a
    // battery without a scope is taken as the system's.
    if (read_value(dir / "type") != "Battery" || read_value(dir / "scope") == "Device") continue;
    json b = json::object();
    auto status = read_value(dir / "status");
    // Null means that the status could not be read; "Full" and "Discharging" both give false.
    b["charging"] = status ? json(*status == "Charging") : json();
    auto health = read_value(dir / "health");
    b["condition"] = health ? json(detail::lossy_utf8(*health)) : json();
    auto cycles = read_u64(dir / "cycle_count");
    b["cycles"] = cycles ? json(*cycles) : json();
    auto capacity = read_u64(dir / "capacity");
    b["percent"] = capacity ? json(*capacity) : json();
    // Full charge against design, as a percentage text ("87%").
    json max = nullptr;
    // Batteries report either energy or charge. Both figures must come from the same unit for the
    // ratio to mean anything, and a design value of 0 is passed over to avoid dividing by it. With
    // 43,500,000 of 50,000,000 the text is "87%"; without a complete pair it stays null.
    for (const char* unit : {"energy", "charge"}) {
      auto full = read_u64(dir / (std::string(unit) + "_full"));
      auto design = read_u64(dir / (std::string(unit) + "_full_design"));
      if (full && design && *design > 0) {
        max = fmt::format("{}%", std::llround(double(*full) * 100.0 / double(*design)));
        break;
      }
    }
    b["max_capacity"] = max;
    // Only the first match is reported; further batteries are not looked at or added up.
    return b;
  }
  return nullptr;
}

}  // namespace platform
}  // namespace vxr::core::diag
