/*
 * Feeds pointer, button, wheel and key events to the X server as fake XTest input, and asks the
 * server about pressed keys, locks, window owners, the pointer and display power. It keeps no
 * state of its own: every call works from what the server reports at that moment. post_key joins
 * both halves, taking a keyboard snapshot, letting key_sequence plan the steps and sending them in
 * one flush. The window queries settle on a client window first and read the process id there.
 */
#include "platform/x11/desktop.h"

#include <algorithm>
#include <cmath>

#include "platform/x11/xlib.h"

namespace vxr::core::platform_x11 {
namespace {

constexpr unsigned kKeycodeOffset = 8;  // X keycode = evdev code + 8

// The property's first value; a missing property and an empty one both give nullopt.
std::optional<unsigned long> cardinal(Display* d, Window w, const char* name) {
  auto v = x11::long_property(d, w, x11::atom(d, name), XA_CARDINAL);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

// The client window (with WM_STATE) inside top-level `top`: first along the
// windows under the point, else anywhere below it (the point may be on a
// title bar).
Window client_below(Display* d, Window top, int x, int y) {
  const Atom wm_state = x11::atom(d, "WM_STATE");
  const Window root = DefaultRootWindow(d);
  Window w = top;
  // Each round steps to the child under the point. The loop ends when there is none (w becomes 0)
  // or after 16 levels, and the wider search below takes over.
  for (int depth = 0; w && depth < 16; ++depth) {
    if (x11::has_property(d, w, wm_state)) return w;
    int tx = 0, ty = 0;
    Window child = 0;
    // A window can be destroyed by its owner between two requests, and Xlib's default error
    // handler would then end the process.
    x11::ErrorTrap trap(d);
    if (!XTranslateCoordinates(d, root, w, x, y, &tx, &ty, &child) || trap.error()) break;
    w = child;
  }
  // Breadth-first over the frame's subtree.
  std::vector<Window> level{top};
  // Four rounds, each testing the children of one level, so windows up to four levels below `top`
  // are found. `top` itself was already tested by the loop above.
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window p : level) {
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned int n = 0;
      x11::ErrorTrap trap(d);
      if (!XQueryTree(d, p, &r, &parent, &kids, &n)) continue;
      // Takes over the server's list so that the early return below frees it too.
      x11::XPtr<Window> owned(kids);
      for (unsigned i = 0; i < n; ++i) {
        if (x11::has_property(d, kids[i], wm_state)) return kids[i];
        next.push_back(kids[i]);
      }
    }
    level = std::move(next);
  }
  return 0;
}

std::optional<uint32_t> pid_of(Display* d, Window w) {
  auto pid = cardinal(d, w, "_NET_WM_PID");
  // Zero is no usable process id, and a long may be 64 bits wide, so larger values are refused
  // rather than cut to 32 bits.
  if (!pid || *pid == 0 || *pid > 0xffffffffUL) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

// Climbs from parent to parent until the parent is the root. Gives 0 for the root itself, for a
// window that has gone, or after 64 levels.
Window top_level_of(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  for (int depth = 0; w && w != root && depth < 64; ++depth) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    x11::ErrorTrap trap(d);
    if (!XQueryTree(d, w, &r, &parent, &kids, &n) || trap.error()) return 0;
    x11::XPtr<Window> owned(kids);
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

}  // namespace

void post_motion(Display* d, Point to) {
  // Screen -1 stands for the screen the pointer is on. Coordinates round to the nearest pixel, so
  // 10.5 becomes 11.
  XTestFakeMotionEvent(d, -1, static_cast<int>(std::lround(to.x)),
                       static_cast<int>(std::lround(to.y)), x11::kCurrentTime);
  XFlush(d);
}

void post_button(Display* d, unsigned button, bool down) {
  XTestFakeButtonEvent(d, button, down, x11::kCurrentTime);
  XFlush(d);
}

void post_wheel(Display* d, const std::vector<WheelAccumulator::Clicks>& clicks) {
  for (const auto& c : clicks) {
    for (uint32_t i = 0; i < c.count; ++i) {
      XTestFakeButtonEvent(d, c.button, 1, x11::kCurrentTime);
      XTestFakeButtonEvent(d, c.button, 0, x11::kCurrentTime);
    }
  }
  XFlush(d);
}

std::vector<uint16_t> keys_down(Display* d) {
  // One bit per keycode in 32 bytes: KeyA is evdev 30, keycode 38, hence bit 6 of byte 4.
  char keys[32] = {};
  XQueryKeymap(d, keys);
  std::vector<uint16_t> down;
  for (unsigned kc = kKeycodeOffset; kc < 256; ++kc) {
    if (keys[kc / 8] & (1 << (kc % 8))) down.push_back(static_cast<uint16_t>(kc - kKeycodeOffset));
  }
  return down;
}

std::vector<uint16_t> level3_keys(Display* d) {
  // Read afresh: the host's user (or a test) may change the layout any time,
  // and this connection reads no events that would refresh Xlib's copy.
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  x11::XPtr<KeySym> syms(XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per));
  std::vector<uint16_t> keys;
  if (!syms) return keys;
  constexpr unsigned kRightAlt = 100 + kKeycodeOffset;
  for (int kc = min; kc <= max; ++kc) {
    if (kc < int(kKeycodeOffset)) continue;
    // The mapping starts at keycode `min` with `per` keysyms for each key. A key counts if the
    // level-3 shift stands in any column of its row.
    const KeySym* row = syms.get() + size_t(kc - min) * size_t(per);
    if (std::find(row, row + per, KeySym{XK_ISO_Level3_Shift}) == row + per) continue;
    // The right Alt first: the key a user presses for AltGr.
    const auto evdev = static_cast<uint16_t>(kc - int(kKeycodeOffset));
    // The order matters: key_sequence presses the front key of a group when none of its keys is
    // held.
    if (unsigned(kc) == kRightAlt) keys.insert(keys.begin(), evdev);
    else keys.push_back(evdev);
  }
  return keys;
}

bool caps_locked(Display* d) {
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != 0) return false;
  // The locked mask leaves out a Lock modifier that is merely held down.
  return (state.locked_mods & LockMask) != 0;
}

void post_key(Display* d, uint16_t evdev, bool down, const Modifiers& wanted,
              const std::vector<uint16_t>& session_held) {
  KeyboardState kb{keys_down(d), session_held, {}, caps_locked(d)};
  if (wanted.level3) kb.level3 = level3_keys(d);
  for (const KeyStep& s : key_sequence(evdev, down, wanted, kb)) {
    XTestFakeKeyEvent(d, s.evdev + kKeycodeOffset, s.down, x11::kCurrentTime);
  }
  XFlush(d);
}

void release_keys(Display* d, const std::vector<uint16_t>& keys, const std::vector<unsigned>& buttons) {
  for (uint16_t k : keys) XTestFakeKeyEvent(d, k + kKeycodeOffset, 0, x11::kCurrentTime);
  for (unsigned b : buttons) XTestFakeButtonEvent(d, b, 0, x11::kCurrentTime);
  XSync(d, 0);
}

std::optional<uint32_t> window_owner_at(Display* d, int x, int y) {
  const Window root = DefaultRootWindow(d);
  int tx = 0, ty = 0;
  Window top = 0;
  {
    x11::ErrorTrap trap(d);
    // Translating from the root to itself leaves the point as it is; the call is made for `top`,
    // the root's child under that point.
    if (!XTranslateCoordinates(d, root, root, x, y, &tx, &ty, &top) || trap.error() || !top) {
      return std::nullopt;
    }
  }
  // Once a client is found its answer is final: without a usable id the result is nullopt, and the
  // frame around it is not asked.
  if (Window client = client_below(d, top, x, y)) return pid_of(d, client);
  return pid_of(d, top);
}

std::optional<int32_t> foreground_pid(Display* d) {
  const Window root = DefaultRootWindow(d);
  std::optional<uint32_t> pid;
  auto active = x11::long_property(d, root, x11::atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (active && !active->empty() && active->front()) {
    pid = pid_of(d, active->front());
  } else {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus > PointerRoot) {  // neither None nor PointerRoot
      pid = pid_of(d, focus);
      // The focus is often on an inner window that carries no id, so climb to its top-level and
      // search down for the client.
      if (!pid) {
        if (Window top = top_level_of(d, focus)) {
          // No real point is known here. (-1, -1) lies outside the root, so normally no child is
          // under it and the breadth-first search decides.
          Window client = client_below(d, top, -1, -1);
          pid = pid_of(d, client ? client : top);
        }
      }
    }
  }
  // The result is signed, so an id above 0x7fffffff is refused instead of turning negative.
  if (!pid || *pid > 0x7fffffffU) return std::nullopt;
  return static_cast<int32_t>(*pid);
}

std::optional<Point> pointer_position(Display* d) {
  Window r = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // Fails when the pointer is on another screen of the display.
  if (!XQueryPointer(d, DefaultRootWindow(d), &r, &child, &x, &y, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return Point{double(x), double(y)};
}

bool display_off(Display* d) {
  int ev = 0, err = 0;
  if (DPMSQueryExtension(d, &ev, &err) && DPMSCapable(d)) {
    CARD16 level = 0;
    BOOL enabled = 0;
    // The level counts only while DPMS is enabled.
    if (DPMSInfo(d, &level, &enabled) && enabled && level != DPMSModeOn) return true;
  }
  // Also reached when DPMS reports the monitor on, since a screen saver can blank the picture
  // without it.
  if (XScreenSaverQueryExtension(d, &ev, &err)) {
    x11::XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
    if (info && XScreenSaverQueryInfo(d, DefaultRootWindow(d), info.get()) &&
        info->state == ScreenSaverOn) {
      return true;
    }
  }
  return false;
}

void wake(Display* d) {
  int ev = 0, err = 0;
  if (DPMSQueryExtension(d, &ev, &err) && DPMSCapable(d)) DPMSForceLevel(d, DPMSModeOn);
  XForceScreenSaver(d, ScreenSaverReset);
  XFlush(d);
}

}  // namespace vxr::core::platform_x11
