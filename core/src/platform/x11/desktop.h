// Posting input through XTest, finding the process behind a window, and the
// display's power state. All take a Display the caller serialises.
#pragma once

#include "platform/x11/input_model.h"

#include <cstdint>
#include <optional>
#include <vector>

typedef struct _XDisplay Display;

namespace vxr::core::platform_x11 {

// ---- input ----
void post_motion(Display* d, Point to);
// X buttons 1 left, 2 middle, 3 right, 4..7 wheel.
void post_button(Display* d, unsigned button, bool down);
void post_wheel(Display* d, const std::vector<WheelAccumulator::Clicks>& clicks);
// Sends `evdev` with exactly `wanted` modifiers in force (key_sequence), then
// gives back the modifier keys the host's user held. `session_held`: the
// keys the sessions hold down.
void post_key(Display* d, uint16_t evdev, bool down, const Modifiers& wanted,
              const std::vector<uint16_t>& session_held);
// Releases keys (evdev codes) and X buttons, and waits for the server.
void release_keys(Display* d, const std::vector<uint16_t>& keys, const std::vector<unsigned>& buttons);
// Keys down now (evdev codes), the keys of the level-3 shift in the current
// layout, and the CapsLock lock.
std::vector<uint16_t> keys_down(Display* d);
std::vector<uint16_t> level3_keys(Display* d);
bool caps_locked(Display* d);

// ---- windows ----
// _NET_WM_PID of the client window under the root point (x, y): the topmost
// top-level there, down to its window with WM_STATE (the window manager's
// frame holds it); a top-level without a client (override-redirect popups)
// answers for itself.
std::optional<uint32_t> window_owner_at(Display* d, int x, int y);
// _NET_WM_PID of the active window (_NET_ACTIVE_WINDOW), else of the input
// focus's client.
std::optional<int32_t> foreground_pid(Display* d);
// The pointer position in root coordinates.
std::optional<Point> pointer_position(Display* d);

// ---- power ----
// The display is blanked: DPMS standby/suspend/off when the server has DPMS,
// else the screen saver is on.
bool display_off(Display* d);
// Turns the monitor on and resets the screen saver's idle timer.
void wake(Display* d);

}  // namespace vxr::core::platform_x11
