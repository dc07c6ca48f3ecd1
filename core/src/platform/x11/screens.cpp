/*
 * Asks RandR for the root window's active monitors and turns them into records with geometry,
 * output and CRTC. The primary one moves to the front, so position 0 is the main display for
 * lookup and naming alike. Nothing is cached: a lookup by index queries the server again, so the
 * same index can mean another monitor after a layout change. Without RandR or a monitor, one
 * record covers the whole root window.
 */
#include "platform/x11/screens.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/x11/xlib.h"

namespace vxr::core::platform_x11 {
namespace {

// Just s is folded to upper case, so the prefix must be given in capitals: "eDP-1" matches "EDP",
// but a prefix "eDP" would match nothing.
bool starts_with_nocase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

struct ResourcesDeleter {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputInfoDeleter {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};

Monitor whole_root(Display* d) {
  Monitor m;
  m.bounds = {0, 0, static_cast<uint32_t>(DisplayWidth(d, DefaultScreen(d))),
              static_cast<uint32_t>(DisplayHeight(d, DefaultScreen(d)))};
  return m;
}

}  // namespace

std::string screen_name(const std::string& output_name, uint32_t position) {
  for (std::string_view p : {"EDP", "LVDS", "DSI"}) {
    if (starts_with_nocase(output_name, p)) return "Built-in Display";
  }
  return fmt::format("Display {}", uint64_t{position} + 1);
}

std::vector<Monitor> monitors(Display* d) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return {whole_root(d)};
  // An output can vanish between these requests; the trap absorbs the protocol error, and that
  // monitor keeps an empty name and CRTC 0.
  x11::ErrorTrap trap(d);
  const Window root = DefaultRootWindow(d);
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> infos(XRRGetMonitors(d, root, 1, &count));
  // The current resources, not a fresh poll: polling the outputs is slow on
  // real hardware and a poll on Xvfb forgets the modes added to it.
  std::unique_ptr<XRRScreenResources, ResourcesDeleter> res(XRRGetScreenResourcesCurrent(d, root));
  if (!infos || count <= 0) return {whole_root(d)};

  std::vector<std::pair<bool, Monitor>> found;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& mi = infos.get()[i];
    Monitor m;
    // A negative size becomes 0; cast directly, -1 would turn into 4294967295.
    m.bounds = {mi.x, mi.y, static_cast<uint32_t>(std::max(mi.width, 0)),
                static_cast<uint32_t>(std::max(mi.height, 0))};
    if (mi.noutput > 0 && res) {
      m.output = mi.outputs[0];
      std::unique_ptr<XRROutputInfo, OutputInfoDeleter> oi(XRRGetOutputInfo(d, res.get(), m.output));
      if (oi) {
        m.output_name.assign(oi->name, oi->nameLen);
        m.crtc = oi->crtc;
      }
    }
    found.emplace_back(mi.primary != 0, std::move(m));
  }
  // Stable, so the rest keep their order: A, B (primary), C becomes B, A, C.
  std::stable_partition(found.begin(), found.end(), [](const auto& p) { return p.first; });
  std::vector<Monitor> out;
  for (auto& [primary, m] : found) out.push_back(std::move(m));
  return out;
}

std::optional<Monitor> monitor_at(Display* d, uint32_t index) {
  auto list = monitors(d);
  if (list.empty()) return std::nullopt;
  return index < list.size() ? list[index] : list[0];
}

std::vector<platform::Screen> screens_of(const std::vector<Monitor>& list) {
  std::vector<platform::Screen> out;
  for (uint32_t i = 0; i < list.size(); ++i) {
    out.push_back({i, list[i].bounds.w, list[i].bounds.h, screen_name(list[i].output_name, i)});
  }
  return out;
}

}  // namespace vxr::core::platform_x11
