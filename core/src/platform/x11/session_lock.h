// Whether the login session's screen is locked, from logind's LockedHint on
// the system bus. The hint is watched, not asked for: a thread of this
// object's own holds a proxy of the session's logind object, which GIO keeps
// up to date from logind's change signals, so an answer costs no bus round
// trip and the session's tick never waits on the bus.
//
// Thread contract: locked() is thread-safe and returns at once. The watch
// runs from the constructor to the destructor, which stops and joins it.
#pragma once

#include <memory>

namespace vxr::core::platform_x11 {

class SessionLock {
 public:
  SessionLock();
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // The last state logind announced. False when logind cannot tell (no
  // system bus, no session, logind gone): a host without logind is never
  // reported locked. The watch tries the bus again now and then, so a
  // logind that comes later is found.
  bool locked() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace vxr::core::platform_x11
