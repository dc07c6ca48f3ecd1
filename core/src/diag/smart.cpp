// SMART verdicts through smartctl, when it is installed.
#include "diag/diag.h"
#include "diag/text.h"

#include <unistd.h>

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
  // "/dev/sda -d sat # /dev/sda [SAT], ATA device": whole disks only.
  for (auto line : detail::split_lines(scan->out)) {
    line = detail::trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
      size_t b = line.find_first_not_of(' ', at);
      if (b == std::string_view::npos) break;
      size_t e = line.find(' ', b);
      words.emplace_back(line.substr(b, e == std::string_view::npos ? e : e - b));
      at = e == std::string_view::npos ? line.size() : e;
    }
    if (words.empty() || words[0].rfind("/dev/", 0) != 0) continue;
    std::vector<std::string> args = {"-H", "-i"};
    if (words.size() >= 3 && words[1] == "-d") args.insert(args.end(), {"-d", words[2]});
    args.push_back(words[0]);
    auto report = src.command(*tool, args);
    if (!report || (report->exit_status & kNoReport)) continue;
    auto status = first_of(report->out, {"SMART overall-health self-assessment test result",
                                         "SMART Health Status"});
    if (!status) continue;  // no SMART on this device (virtual disks, USB bridges)
    auto model = first_of(report->out, {"Device Model", "Model Number", "Product"});
    json d = json::object();
    d["device"] = detail::lossy_utf8(words[0]);
    d["model"] = model ? json(detail::lossy_utf8(*model)) : json();
    d["status"] = detail::lossy_utf8(*status);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace vxr::core::diag::platform
