// SMART verdicts through smartctl, when it is installed.
#include "diag/diag.h"
#include "diag/readers.h"

#include <unistd.h>

#include <future>
#include <system_error>

namespace vxr::core::diag::platform {
namespace {

using json = nlohmann::json;

// smartctl's exit status is a bit mask: bit 0 a bad command line, bit 1 a
// device that could not be opened. The higher bits report findings (bit 3:
// the disk is failing) and come with a full report, so they count as output.
constexpr int kNoReport = 0x03;

std::optional<std::string> first_of(const std::string& text, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (auto v = line_value(text, k); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// One whole disk of "smartctl --scan": "/dev/sda -d sat # /dev/sda [SAT], ATA
// device" gives the device and the arguments of its report.
struct Disk {
  std::string device;
  std::vector<std::string> args;
};

std::optional<Disk> scanned_disk(std::string_view line) {
  line = detail::trim(line.substr(0, line.find('#')));
  std::vector<std::string> words;
  for (size_t at = 0; at < line.size();) {
    size_t b = line.find_first_not_of(' ', at);
    if (b == std::string_view::npos) break;
    size_t e = line.find(' ', b);
    words.emplace_back(line.substr(b, e == std::string_view::npos ? e : e - b));
    at = e == std::string_view::npos ? line.size() : e;
  }
  if (words.empty() || words[0].rfind("/dev/", 0) != 0) return std::nullopt;
  Disk d{words[0], {"-H", "-i"}};
  if (words.size() >= 3 && words[1] == "-d") d.args.insert(d.args.end(), {"-d", words[2]});
  d.args.push_back(words[0]);
  return d;
}

// The element of one disk. A disk whose report could not be had (no access
// without root, the command failed or ran out of time) is listed as
// unavailable, so the viewer learns that it was not checked; a disk that
// was read but has no SMART (virtual disks, USB bridges) is left out.
std::optional<json> verdict(const std::string& device, const std::optional<CommandResult>& report) {
  json d = json::object();
  d["device"] = detail::lossy_utf8(device);
  if (!report || (report->exit_status & kNoReport)) {
    d["model"] = nullptr;
    d["status"] = kSmartUnavailable;
    return d;
  }
  auto status = first_of(report->out, {"SMART overall-health self-assessment test result",
                                       "SMART Health Status"});
  if (!status) return std::nullopt;
  auto model = first_of(report->out, {"Device Model", "Model Number", "Product"});
  d["model"] = model ? json(detail::lossy_utf8(*model)) : json();
  d["status"] = detail::lossy_utf8(*status);
  return d;
}

}  // namespace

std::optional<std::string> line_value(const std::string& text, const std::string& key) {
  for (auto line : detail::split_lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (detail::trim(line.substr(0, colon)) == key) return std::string(detail::trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

json smart(const Sources& src) {
  json out = json::array();
  if (!src.command) return out;
  std::optional<std::string> tool;
  for (const auto& p : src.smartctl) {
    if (::access(p.c_str(), X_OK) == 0) {
      tool = p.string();
      break;
    }
  }
  if (!tool) return out;
  auto scan = src.command(*tool, {"--scan"});
  if (!scan || scan->exit_status != 0) return out;
  std::vector<Disk> disks;
  for (auto line : detail::split_lines(scan->out)) {
    if (auto d = scanned_disk(line)) disks.push_back(std::move(*d));
  }
  // One report per disk, all at once: each is bounded by the command limit,
  // so the whole list takes one limit however many disks there are.
  std::vector<std::future<std::optional<CommandResult>>> reports;
  reports.reserve(disks.size());
  for (const auto& d : disks) {
    auto run = [&src, &tool, &d] { return src.command(*tool, d.args); };
    try {
      reports.push_back(std::async(std::launch::async, run));
    } catch (const std::system_error&) {
      reports.push_back(std::async(std::launch::deferred, run));  // no thread to spare: in turn
    }
  }
  for (size_t i = 0; i < disks.size(); ++i) {
    if (auto v = verdict(disks[i].device, reports[i].get())) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace vxr::core::diag::platform
