// Whether the login session's screen is locked, from logind's LockedHint on
// the system bus.
//
// Thread contract: thread-safe; each call may block up to the D-Bus timeout.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace vxr::core::platform_x11 {

class SessionLock {
 public:
  SessionLock();
  ~SessionLock();
  // False when logind cannot tell (no system bus, no session): a host
  // without logind is never reported locked. After a failure the bus is
  // left alone for a while so a missing logind costs no time on every tick.
  bool locked();

 private:
  struct Bus;
  std::mutex mutex_;
  std::unique_ptr<Bus> bus_;
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace vxr::core::platform_x11
