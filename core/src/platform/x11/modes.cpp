/*
 * Lists, picks and switches XRandR modes, and stores the original ones as JSON. A switch usually
 * runs from output_modes() through choose_mode() to apply_mode(), with current_mode() supplying
 * both the rate to stay near and the entry that ModeRecord saves. Mode sizes are kept unrotated
 * throughout, while CRTC rectangles are as shown on screen, so the two must not be mixed on a
 * turned monitor. XRandR replies are held in owning pointers that free them on every return path.
 */
#include "platform/x11/modes.h"

#include "fs/private_file.h"
#include "log/log.h"
#include "proto/json_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/x11/xlib.h"

namespace vxr::core::platform_x11 {
namespace {

constexpr std::string_view kTarget = "vxr_core::platform_x11";

struct ResourcesDeleter {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct CrtcDeleter {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
struct OutputDeleter {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesDeleter>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcDeleter>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputDeleter>;

// Pixel clock divided by the pixels of a whole frame, blanking included: 148500000 / (2200 * 1125)
// is 60 Hz. Double scan sends each line twice, and interlace sends half the lines per field.
// Missing timings give 0 instead of a division by zero.
double refresh_of(const XRRModeInfo& m) {
  double lines = m.vTotal;
  if (m.modeFlags & RR_DoubleScan) lines *= 2;
  if (m.modeFlags & RR_Interlace) lines /= 2;
  if (m.hTotal == 0 || lines == 0) return 0;
  return double(m.dotClock) / (double(m.hTotal) * lines);
}

// The result points into `res` and is valid only as long as that is.
const XRRModeInfo* find_mode(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i) {
    if (res->modes[i].id == id) return &res->modes[i];
  }
  return nullptr;
}

// A quarter turn swaps width and height on screen; a half turn or a reflection does not.
bool rotated(Rotation r) { return r & (RR_Rotate_90 | RR_Rotate_270); }

// Serialises the switch against other clients, released on every path.
struct ServerGrab {
  Display* d;
  explicit ServerGrab(Display* dd) : d(dd) { XGrabServer(d); }
  ~ServerGrab() {
    // The ungrab only sits in Xlib's buffer until the flush; until it reaches the server, the
    // other clients stay blocked.
    XUngrabServer(d);
    XFlush(d);
  }
};

std::expected<void, std::string> set_screen_size(Display* d, uint32_t w, uint32_t h) {
  const int s = DefaultScreen(d);
  // Keep the physical size in step with the pixels so the DPI stays put.
  const double mm_per_px_w = DisplayWidth(d, s) ? double(DisplayWidthMM(d, s)) / DisplayWidth(d, s) : 0.2646;
  // For example, 1920 pixels over 508 mm resized to 1280 pixels gives 338 mm. The constant serves
  // when Xlib reports no pixels, and the lower bound of 1 below keeps a tiny size from truncating
  // to 0 mm.
  const double mm_per_px_h = DisplayHeight(d, s) ? double(DisplayHeightMM(d, s)) / DisplayHeight(d, s) : 0.2646;
  x11::ErrorTrap trap(d);
  XRRSetScreenSize(d, DefaultRootWindow(d), int(w), int(h), std::max(1, int(w * mm_per_px_w)),
                   std::max(1, int(h * mm_per_px_h)));
  if (int e = trap.sync()) return std::unexpected(fmt::format("XRRSetScreenSize: {}", e));
  return {};
}

}  // namespace

std::vector<platform::DisplayMode> distinct_sizes(const std::vector<ModeInfo>& modes) {
  std::vector<platform::DisplayMode> out;
  for (const auto& m : modes) out.emplace_back(m.width, m.height);
  // unique() drops only neighbours, so the sort must come first. 1920x1080 at 50 and at 60 Hz end
  // up as one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<ModeInfo> choose_mode(const std::vector<ModeInfo>& modes, uint32_t w, uint32_t h,
                                    double current_rate) {
  std::optional<ModeInfo> best;
  int64_t best_key = std::numeric_limits<int64_t>::min();
  for (const auto& m : modes) {
    if (m.width != w || m.height != h) continue;
    // Whole hertz make 59.94 and 60 equally near to a current rate of 60 (both 0), while 50 is 10
    // away. A NaN distance counts as 0.
    double dist = std::trunc(std::abs(m.refresh - current_rate));
    if (std::isnan(dist)) dist = 0;
    // Negated so that the nearest mode has the largest key; capped before the cast because
    // converting a double beyond the integer's range is undefined.
    const int64_t key = -static_cast<int64_t>(
        std::min<double>(dist, std::numeric_limits<int32_t>::max()));
    // `>=` lets a later mode replace an equally near earlier one.
    if (key >= best_key) {
      best_key = key;
      best = m;
    }
  }
  return best;
}

// One output of the record file; found by the record reader through the
// type's namespace.
json::Status read_json(const json::Doc& doc, OriginalMode& o) {
  // The names must match those ModeRecord::save() writes.
  json::Fields f(doc);
  f.required("output", o.output).required("width", o.width).required("height", o.height);
  f.required("refresh", o.refresh).required("mode", o.mode);
  return f.status();
}

std::vector<OriginalMode> ModeRecord::load() const {
  std::vector<OriginalMode> out;
  if (path_.empty()) return out;
  // {"outputs": [{"output", "width", "height", "refresh", "mode"}, ...]}
  auto record = json::read_file_member<std::vector<OriginalMode>>(path_, "outputs");
  if (!record) {
    if (record.error().kind != json::FileError::Kind::Malformed) return out;
    std::error_code ec;
    // The next save() overwrites or removes path_, so the unreadable text survives only under the
    // other name. A failed rename is ignored and the result is still empty.
    auto aside = path_;
    aside += ".bad";
    std::filesystem::rename(path_, aside, ec);
    log::warn(kTarget, "display mode record {} unreadable ({}), moved aside", path_.string(),
              record.error().text);
    return {};
  }
  return std::move(*record);
}

void ModeRecord::save(const std::map<std::string, OriginalMode>& originals) const {
  if (path_.empty()) return;
  std::error_code ec;
  if (originals.empty()) {
    std::filesystem::remove(path_, ec);
    return;
  }
  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& [name, o] : originals) {
    outputs.push_back({{"output", o.output},
                       {"width", o.width},
                       {"height", o.height},
                       {"refresh", o.refresh},
                       {"mode", o.mode}});
  }
  // Synced and renamed into place: a crash must not lose the modes to restore.
  const std::string text = nlohmann::json{{"outputs", outputs}}.dump();
  if (auto w = vxr::fs::write_private(path_, text); !w) {
    log::warn(kTarget, "display mode record {} not written: {}", path_.string(), w.error());
  }
}

std::vector<ModeInfo> output_modes(Display* d, const Monitor& m) {
  if (!m.output) return {};
  x11::ErrorTrap trap(d);
  // The "Current" call returns what the server already knows and does not probe the outputs again,
  // which can be slow.
  Resources res(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
  if (!res) return {};
  OutputInfo oi(XRRGetOutputInfo(d, res.get(), m.output));
  if (!oi) return {};
  std::vector<ModeInfo> out;
  for (int i = 0; i < oi->nmode; ++i) {
    // The output lists only mode ids; size and timings are in the screen resources. An id not
    // found there is skipped.
    if (const XRRModeInfo* mi = find_mode(res.get(), oi->modes[i])) {
      out.push_back({mi->id, mi->width, mi->height, refresh_of(*mi)});
    }
  }
  return out;
}

bool owns_crtc(Display* d, const Monitor& m) {
  if (!m.crtc) return false;
  x11::ErrorTrap trap(d);
  Resources res(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
  if (!res) return false;
  CrtcInfo ci(XRRGetCrtcInfo(d, res.get(), m.crtc));
  if (!ci || !ci->mode) return false;
  // All four values must match. If a 3840x1080 output is split into two halves, the left one
  // agrees in position and height but not in width, so it does not own the CRTC.
  return ci->x == m.bounds.x && ci->y == m.bounds.y && ci->width == m.bounds.w &&
         ci->height == m.bounds.h;
}

std::optional<OriginalMode> current_mode(Display* d, const Monitor& m) {
  if (!m.crtc) return std::nullopt;
  x11::ErrorTrap trap(d);
  Resources res(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
  if (!res) return std::nullopt;
  CrtcInfo ci(XRRGetCrtcInfo(d, res.get(), m.crtc));
  if (!ci || !ci->mode) return std::nullopt;
  const XRRModeInfo* mi = find_mode(res.get(), ci->mode);
  if (!mi) return std::nullopt;
  // The size comes from the mode, not from the CRTC, whose width and height are swapped on a
  // turned monitor. That keeps it comparable with the sizes from output_modes() when the mode is
  // restored.
  return OriginalMode{m.output_name, mi->width, mi->height, refresh_of(*mi), mi->id};
}

std::expected<void, std::string> apply_mode(Display* d, const Monitor& m, const ModeInfo& mode) {
  if (!m.crtc) return std::unexpected("brak takiego trybu");
  const Window root = DefaultRootWindow(d);
  // Taken before the layout is read and held until return, so no other client can move a CRTC
  // between the calculation and the switch.
  ServerGrab grab(d);
  Resources res(XRRGetScreenResourcesCurrent(d, root));
  if (!res) return std::unexpected("XRRGetScreenResourcesCurrent failed");
  CrtcInfo target(XRRGetCrtcInfo(d, res.get(), m.crtc));
  if (!target) return std::unexpected("XRRGetCrtcInfo failed");

  // The root window must hold every CRTC once the switch is done.
  const bool turn = rotated(target->rotation);
  // A 1920x1080 mode turned by 90 degrees at x = 1920 needs a root 1920 + 1080 = 3000 pixels wide.
  uint32_t need_w = target->x + (turn ? mode.height : mode.width);
  uint32_t need_h = target->y + (turn ? mode.width : mode.height);
  for (int i = 0; i < res->ncrtc; ++i) {
    // The target counts with its new size, computed above; its old one would keep the root from
    // shrinking.
    if (res->crtcs[i] == m.crtc) continue;
    CrtcInfo ci(XRRGetCrtcInfo(d, res.get(), res->crtcs[i]));
    if (!ci || !ci->mode) continue;
    // ci->width and ci->height already include the rotation, so nothing is swapped here.
    need_w = std::max<uint32_t>(need_w, ci->x + ci->width);
    need_h = std::max<uint32_t>(need_h, ci->y + ci->height);
  }
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  XRRGetScreenSizeRange(d, root, &min_w, &min_h, &max_w, &max_h);
  // Checked before the first change, so a size too large for the server leaves the screen as it
  // was.
  if (need_w > uint32_t(max_w) || need_h > uint32_t(max_h)) {
    return std::unexpected(fmt::format("XRRSetScreenSize: {}x{} beyond the maximum {}x{}", need_w,
                                       need_h, max_w, max_h));
  }
  Window root_ret = 0;
  int gx = 0, gy = 0;
  unsigned int cur_w = 0, cur_h = 0, border = 0, depth = 0;
  XGetGeometry(d, root, &root_ret, &gx, &gy, &cur_w, &cur_h, &border, &depth);

  // Grow first so the new mode fits, switch, then shrink to what is needed.
  const uint32_t mid_w = std::max(need_w, cur_w), mid_h = std::max(need_h, cur_h);
  // The server refuses a CRTC that reaches outside the root window. From 1920x1080 to 2560x1440
  // the root grows here and the last step is skipped; to 1280x720 it is the other way round. When
  // one side grows and the other shrinks, both steps run.
  if (mid_w != cur_w || mid_h != cur_h) {
    if (auto r = set_screen_size(d, mid_w, mid_h); !r) return r;
  }
  {
    x11::ErrorTrap trap(d);
    // Position, rotation and outputs are passed back as they were read, so only the mode changes.
    const int status = XRRSetCrtcConfig(d, res.get(), m.crtc, 0, target->x, target->y, mode.id,
                                        target->rotation, target->outputs, target->noutput);
    // The request can fail as an X error or through its status, so both are tested; the text
    // carries the X error if there is one.
    if (int e = trap.sync(); e || status != RRSetConfigSuccess) {
      // Undoes the growth. Its own result is dropped, because the failed switch is what the caller
      // has to hear about.
      if (mid_w != cur_w || mid_h != cur_h) (void)set_screen_size(d, cur_w, cur_h);
      return std::unexpected(fmt::format("XRRSetCrtcConfig: {}", e ? e : status));
    }
  }
  if (need_w != mid_w || need_h != mid_h) {
    if (auto r = set_screen_size(d, need_w, need_h); !r) return r;
  }
  return {};
}

// Matches by name because that is what the record file stores for an output; the list of monitors
// is queried anew on each call.
std::optional<Monitor> monitor_by_output(Display* d, const std::string& output) {
  for (auto& m : monitors(d)) {
    if (m.output_name == output) return m;
  }
  return std::nullopt;
}

}  // namespace vxr::core::platform_x11
