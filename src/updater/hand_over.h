// The hand-over before an installation: the host hands its sessions over
// (viewers are told, their reconnect grants go to update-grace.json, the
// sessions end), every window but "main" is asked to close, and the host is
// shut down and taken out of the application state.
#pragma once

#include "host/host.h"
#include "runtime/clock.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxr::app::updater {

// What the hand-over needs of the application state. Each method takes and
// releases the application's own lock; none waits.
class HandOverSite {
 public:
  virtual ~HandOverSite() = default;
  // A copy of the current host handle, if a host runs.
  virtual std::optional<core::host::HostHandle> host() = 0;
  // Takes the host handle out; the state holds none afterwards.
  virtual std::optional<core::host::HostHandle> take_host() = 0;
  // Asks every window whose label is not exactly "main" to close (the
  // session windows, this computer's viewer windows); failures are ignored.
  virtual void close_all_but_main() = 0;
  virtual std::filesystem::path data_dir() = 0;
};

// The longest wait for the host's acknowledgement.
inline constexpr std::chrono::milliseconds kHostAckLimit{1500};

// Never fails. Once `abandoned` is set (the caller stopped waiting) no
// further step runs.
core::runtime::Task<void> prepare_for_update(std::shared_ptr<HandOverSite> site,
                                             std::shared_ptr<const core::runtime::Clock> clock,
                                             std::shared_ptr<std::atomic<bool>> abandoned);

}  // namespace vxr::app::updater
