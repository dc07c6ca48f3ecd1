// The X-free half of input injection: key and modifier tables, the pointer
// and click-count state, wheel accumulation. Kept apart from Xlib so the
// state machines are tested without a server.
//
// Thread contract: the tables are immutable; InputState and WheelAccumulator
// are plain values, the platform guards them with its X mutex.
#pragma once

#include "platform/platform.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vxr::core::platform_x11 {

// Linux evdev code of a web key name (X keycode = evdev + 8). Exact,
// case-sensitive match; "Fn" is a known name without a code (the X keyboard
// never sees that key). Beside the 126 names every host knows, X keyboards
// have "PrintScreen", "ScrollLock" and "Pause".
std::optional<uint16_t> evdev_code(std::string_view name);
// Whether `name` is one of the key names, with or without a code.
bool is_key_name(std::string_view name);

// The modifier set of a key event.
struct Modifiers {
  bool shift = false;
  bool control = false;
  bool option = false;  // X: Alt
  bool command = false;  // X: Super
  bool caps_lock = false;
  // "AltGraph": the level-3 shift of X layouts (ISO_Level3_Shift), which is
  // what that key is on the keyboards that have it, not Alt.
  bool level3 = false;
  bool operator==(const Modifiers&) const = default;
};
Modifiers modifier_flags(const std::vector<std::string>& names);

// Which of the four held modifiers a key is, if any (CapsLock is not held but
// toggled, so it is handled apart).
enum class ModKey { Shift, Control, Option, Command };
std::optional<ModKey> modifier_of(uint16_t evdev);
// The evdev codes that hold a modifier (left first; the left one is pressed
// when the modifier has to be added).
std::array<uint16_t, 2> modifier_keys(ModKey m);
inline constexpr uint16_t kCapsLock = 58;
inline constexpr uint16_t kNumLock = 69;
inline constexpr uint16_t kScrollLock = 70;

// One step of the modifier fix-up around an injected key: press or release
// of a modifier key, a CapsLock tap (press and release), or the key itself.
struct KeyStep {
  uint16_t evdev = 0;
  bool down = false;
  bool operator==(const KeyStep&) const = default;
};

// The host keyboard as the fix-up needs it (evdev codes).
struct KeyboardState {
  std::vector<uint16_t> down{};  // keys down now
  // Keys the sessions hold down themselves: the viewer holds them, so the
  // fix-up never lets them go (the viewer's AltGr stays down under its
  // letters, whatever the modifier list of the letter says).
  std::vector<uint16_t> session_held{};
  // Keys that give the level-3 shift in the host's layout; the first is
  // pressed when "AltGraph" has to be added. Needed only when it is wanted.
  std::vector<uint16_t> level3{};
  bool caps_locked = false;
};

// The key presses that make the key event carry exactly `wanted`: what to
// send before the key, the key, and what to send after it to give back the
// modifier keys the host's own user holds. A modifier that the key itself is
// (ShiftLeft with "Shift") is left alone, so a modifier's own press stays
// held. For a press the CapsLock lock is set to the viewer's and left so. A
// press of a key already down (the viewer's auto-repeat) is sent as a
// release and a new press, which X delivers even while the key's own repeat
// is off; modifiers and lock keys are not repeated.
std::vector<KeyStep> key_sequence(uint16_t evdev, bool down, const Modifiers& wanted,
                                  const KeyboardState& keyboard);

// Rectangle of a display in root-window pixels.
struct Bounds {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
};
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// Point of a move at fractions (x, y) of `b`, each clamped to 0..1: 1 is the
// last pixel row or column.
Point move_target(const Bounds& b, double x, double y);

// The input state shared by every session of the host: pointer position,
// held buttons and the click history.
class InputState {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kClickInterval = std::chrono::milliseconds(500);
  static constexpr double kClickSlop = 4.0;

  struct Move {
    Point to;
    // The button a drag is reported for: left over right over middle; none
    // for a plain move. X reports motion with every held button, so only the
    // platform's log shows it.
    std::optional<uint8_t> drag_slot;
  };
  Move move(const Bounds& b, double x, double y);
  // The same to a point move_target already found.
  Move move(Point to);

  struct Press {
    Point at;  // where the button event happens
    uint8_t slot = 0;  // 0 left, 1 middle, 2 right
    bool down = false;
    uint64_t click_count = 1;  // at least 1
  };
  Press button(const Bounds& b, uint8_t button, bool down, Clock::time_point now);

  // The stored pointer position, or the centre of `b` before any move.
  Point pointer(const Bounds& b) const;
  bool held(uint8_t slot) const { return held_[slot]; }

 private:
  std::optional<Point> pointer_;
  std::optional<Clock::time_point> last_press_;
  Point last_press_at_;
  uint8_t last_slot_ = 0;
  uint64_t clicks_ = 0;
  std::array<bool, 3> held_{};
};

// Wheel pixels rounded to whole pixels, halves away from zero, clamped to 32
// bits, NaN as 0. Positive is down (dy) or right (dx) as on the web page.
int32_t wheel_pixels(double v);

// Turns wheel pixels into X wheel clicks (buttons 4 up, 5 down, 6 left, 7
// right). X clients scroll about three text lines per click, so one click
// per 50 page pixels keeps the distance near what the viewer scrolled; the
// remainder is kept for the next event, and dropped when the direction turns
// so a reversal answers at once.
class WheelAccumulator {
 public:
  static constexpr int32_t kPixelsPerClick = 50;
  struct Clicks {
    uint8_t button = 0;  // 4..7
    uint32_t count = 0;
    bool operator==(const Clicks&) const = default;
  };
  // Vertical clicks first, then horizontal; only non-zero counts.
  std::vector<Clicks> add(double dx, double dy);

 private:
  static uint32_t take(int64_t& acc, int32_t px);
  int64_t acc_x_ = 0;
  int64_t acc_y_ = 0;
};

}  // namespace vxr::core::platform_x11
