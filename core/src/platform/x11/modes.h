// Display modes through XRandR: the sizes an output can take, switching its
// CRTC to one of them (resizing the root window to fit), and the record of
// each output's mode before this process first changed it, kept in a file so
// that the next start can put back what a crash left switched.
//
// Thread contract: the X functions take a Display the caller serialises;
// ModeRecord is a plain value.
#pragma once

#include "platform/platform.h"
#include "platform/x11/screens.h"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vxr::core::platform_x11 {

struct ModeInfo {
  unsigned long id = 0;  // RRMode
  uint32_t width = 0;
  uint32_t height = 0;
  double refresh = 0;  // Hz; 0 when the mode has no timings (Xvfb)
};

// Distinct sizes ascending by width, then height.
std::vector<platform::DisplayMode> distinct_sizes(const std::vector<ModeInfo>& modes);
// The mode of exactly `w`×`h` whose refresh rate is nearest `current_rate`
// in whole hertz; among equally near ones the last in the list. None when no
// mode has that size.
std::optional<ModeInfo> choose_mode(const std::vector<ModeInfo>& modes, uint32_t w, uint32_t h,
                                    double current_rate);

// An output's mode before the first change.
struct OriginalMode {
  std::string output;
  uint32_t width = 0;
  uint32_t height = 0;
  double refresh = 0;
  unsigned long mode = 0;
};

// Originals by output name, mirrored to `path` (no file when empty).
class ModeRecord {
 public:
  explicit ModeRecord(std::filesystem::path path) : path_(std::move(path)) {}
  // Reads the file; a malformed file is logged, moved aside and read as empty.
  std::vector<OriginalMode> load() const;
  // Writes `originals`, or removes the file when there are none.
  void save(const std::map<std::string, OriginalMode>& originals) const;

 private:
  std::filesystem::path path_;
};

// The modes of the monitor's output, in the server's order.
std::vector<ModeInfo> output_modes(Display* d, const Monitor& m);
// Whether the monitor is all of what its CRTC shows. A monitor set up as
// part of an output (xrandr --setmonitor splitting one screen in two)
// shares the CRTC with its neighbours, so a mode switch for it would resize
// them all; such a monitor has no modes of its own.
bool owns_crtc(Display* d, const Monitor& m);
// The monitor's current mode, none when its CRTC is off or unknown.
std::optional<OriginalMode> current_mode(Display* d, const Monitor& m);
// Switches the monitor's CRTC to `mode`, growing or shrinking the root window
// to hold every CRTC. Failure texts name the failing XRandR request.
std::expected<void, std::string> apply_mode(Display* d, const Monitor& m, const ModeInfo& mode);
// The monitor whose output is named `output`.
std::optional<Monitor> monitor_by_output(Display* d, const std::string& output);

}  // namespace vxr::core::platform_x11
