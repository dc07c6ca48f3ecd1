// What a session gets from its host beside the platform: the desktop picture
// it hides while viewers watch, the diagnostics report a viewer may ask for,
// and where it reports the time of each remote input it injects. The host
// owns the real ones (wallpaper/, diag/) and hands every session the same.
#pragma once

#include "platform/holds.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vxr::core::session {

// Blocking (the desktop settings live on the main thread): called on the
// blocking pool. Sessions of one host share one picture; it stays hidden
// while any of them holds it, and hides and restores never overlap.
class DesktopPicture {
 public:
  virtual ~DesktopPicture() = default;
  // The first holder hides the picture; a failure counts nothing and returns its text.
  std::expected<void, std::string> acquire();
  // The last holder restores it; without a hold nothing happens.
  void release();

 protected:
  // Fails with a text; the picture stays as it was.
  virtual std::expected<void, std::string> hide() = 0;
  virtual void restore() = 0;

 private:
  platform::Holds holds_;
};

// Blocking: called on the blocking pool.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual nlohmann::json report() = 0;
};

// Any thread; never blocks.
class InputReport {
 public:
  virtual ~InputReport() = default;
  // A remote input was injected at `unix_ms` (wall clock, ms since 1970).
  virtual void injected(uint64_t unix_ms) = 0;
};

// Each may be none: no picture to hide (hides succeed), an empty report, no
// one to tell.
struct HostServices {
  std::shared_ptr<DesktopPicture> desktop_picture;
  std::shared_ptr<Diagnostics> diagnostics;
  std::shared_ptr<InputReport> input_report;
};

}  // namespace vxr::core::session
