// Owners and small helpers for Xlib handles. Only the X11 platform layer
// includes this header; it pulls in Xlib and its extensions and removes the
// macros of Xlib that clash with ordinary C++ names (include it last).
//
// Thread contract: a Connection is used by one thread at a time (the caller
// serialises); everything else here works on the connection it is given.
#pragma once

// Every X header the layer uses comes in here, before the clashing macros go.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#undef Bool
#undef Status
#undef None
#undef CurrentTime
#undef Success
#undef Always

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxr::core::platform_x11::x11 {

inline constexpr unsigned long kNone = 0L;
inline constexpr unsigned long kCurrentTime = 0L;

struct XFreeDeleter {
  void operator()(void* p) const;
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// One connection to the X server. A lost connection does not end the
// process: the connection is marked dead and every later use should stop.
class Connection {
 public:
  // `name` empty means $DISPLAY. Fails with a text naming the display.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  Window root() const;
  bool dead() const { return dead_->load(); }

 private:
  Connection(Display* d, std::shared_ptr<std::atomic<bool>> dead) : display_(d), dead_(std::move(dead)) {}
  Display* display_;
  std::shared_ptr<std::atomic<bool>> dead_;
  void* flag_holder_ = nullptr;  // the exit handler's copy of dead_
};

// Catches protocol errors of `display` while alive, instead of Xlib's default
// handler that ends the process. Traps nest per thread; the handler is
// process-wide, so errors are matched to the trap by display.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Syncs with the server and returns the first error code seen (0 = none).
  int sync();
  int error() const { return error_; }

 private:
  friend int trap_handler(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* outer_;
  int error_ = 0;
};

// Interns an atom (created when missing).
Atom atom(Display* d, const char* name);

// A 32-bit-format property as a list of values (CARDINAL, WINDOW, ATOM...).
std::optional<std::vector<unsigned long>> long_property(Display* d, Window w, Atom property,
                                                        Atom type);
bool has_property(Display* d, Window w, Atom property);

}  // namespace vxr::core::platform_x11::x11
