/*
 * Turns web key and modifier names, fractional positions and wheel distances into evdev codes, key
 * steps, root points and X button clicks. It makes no X calls: the keyboard's state comes in as a
 * KeyboardState and the results go back as plain values for other code to post. For a key,
 * evdev_code finds the code and key_sequence surrounds it with the modifier changes it needs, then
 * undoes them. InputState keeps the last position, so a button event lands where the last move
 * went, and WheelAccumulator keeps the part of a click left over between calls.
 */
#include "platform/x11/input_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vxr::core::platform_x11 {
namespace {

// Marks a name that is known but has no key to press, such as Fn: is_key_name accepts it while
// evdev_code gives nullopt.
constexpr uint16_t kNoCode = 0xffff;

struct KeyEntry {
  std::string_view name;
  uint16_t evdev;
};

// Web key names to Linux input event codes (linux/input-event-codes.h).
// Names that share a physical key share a code, as on the other hosts.
constexpr KeyEntry kKeys[] = {
    // letters
    {"KeyA", 30}, {"KeyB", 48}, {"KeyC", 46}, {"KeyD", 32}, {"KeyE", 18}, {"KeyF", 33},
    {"KeyG", 34}, {"KeyH", 35}, {"KeyI", 23}, {"KeyJ", 36}, {"KeyK", 37}, {"KeyL", 38},
    {"KeyM", 50}, {"KeyN", 49}, {"KeyO", 24}, {"KeyP", 25}, {"KeyQ", 16}, {"KeyR", 19},
    {"KeyS", 31}, {"KeyT", 20}, {"KeyU", 22}, {"KeyV", 47}, {"KeyW", 17}, {"KeyX", 45},
    {"KeyY", 21}, {"KeyZ", 44},
    // digits
    {"Digit0", 11}, {"Digit1", 2}, {"Digit2", 3}, {"Digit3", 4}, {"Digit4", 5},
    {"Digit5", 6}, {"Digit6", 7}, {"Digit7", 8}, {"Digit8", 9}, {"Digit9", 10},
    // function keys
    {"F1", 59}, {"F2", 60}, {"F3", 61}, {"F4", 62}, {"F5", 63}, {"F6", 64}, {"F7", 65},
    {"F8", 66}, {"F9", 67}, {"F10", 68}, {"F11", 87}, {"F12", 88}, {"F13", 183},
    {"F14", 184}, {"F15", 185}, {"F16", 186}, {"F17", 187}, {"F18", 188}, {"F19", 189},
    {"F20", 190},
    // numeric keypad
    {"Numpad0", 82}, {"Numpad1", 79}, {"Numpad2", 80}, {"Numpad3", 81}, {"Numpad4", 75},
    {"Numpad5", 76}, {"Numpad6", 77}, {"Numpad7", 71}, {"Numpad8", 72}, {"Numpad9", 73},
    {"NumpadAdd", 78}, {"NumpadSubtract", 74}, {"NumpadMultiply", 55}, {"NumpadDivide", 98},
    {"NumpadDecimal", 83}, {"NumpadEnter", 96}, {"NumpadEqual", 117}, {"NumpadComma", 121},
    {"NumLock", 69},
    // modifier keys
    {"ShiftLeft", 42}, {"ShiftRight", 54}, {"ControlLeft", 29}, {"ControlRight", 97},
    {"AltLeft", 56}, {"AltRight", 100}, {"MetaLeft", 125}, {"MetaRight", 126},
    {"OSLeft", 125}, {"OSRight", 126}, {"CapsLock", 58}, {"Fn", kNoCode},
    // editing and navigation
    {"Escape", 1}, {"Tab", 15}, {"Space", 57}, {"Enter", 28}, {"Backspace", 14},
    {"Delete", 111}, {"Insert", 110}, {"Help", 110}, {"Home", 102}, {"End", 107},
    {"PageUp", 104}, {"PageDown", 109}, {"ArrowUp", 103}, {"ArrowDown", 108},
    {"ArrowLeft", 105}, {"ArrowRight", 106}, {"ContextMenu", 127},
    // punctuation and international keys
    {"Minus", 12}, {"Equal", 13}, {"BracketLeft", 26}, {"BracketRight", 27},
    {"Backslash", 43}, {"Semicolon", 39}, {"Quote", 40}, {"Backquote", 41}, {"Comma", 51},
    {"Period", 52}, {"Slash", 53}, {"IntlBackslash", 86}, {"IntlRo", 89}, {"IntlYen", 124},
    {"Lang1", 122}, {"Lang2", 123},
    // volume
    {"AudioVolumeUp", 115}, {"AudioVolumeDown", 114}, {"AudioVolumeMute", 113},
    {"VolumeUp", 115}, {"VolumeDown", 114}, {"VolumeMute", 113},
    // keys of PC keyboards the other hosts' table lacks
    {"PrintScreen", 99}, {"ScrollLock", kScrollLock}, {"Pause", 119},
};
// Catches a row lost or added by accident; a deliberate change to the table must change this count
// too.
static_assert(std::size(kKeys) == 129);

const KeyEntry* find_key(std::string_view name) {
  for (const auto& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

constexpr ModKey kModKeys[] = {ModKey::Shift, ModKey::Control, ModKey::Option, ModKey::Command};

bool wants(const Modifiers& m, ModKey k) {
  switch (k) {
    case ModKey::Shift: return m.shift;
    case ModKey::Control: return m.control;
    case ModKey::Option: return m.option;
    case ModKey::Command: return m.command;
  }
  return false;
}

}  // namespace

std::optional<uint16_t> evdev_code(std::string_view name) {
  const KeyEntry* k = find_key(name);
  if (!k || k->evdev == kNoCode) return std::nullopt;
  return k->evdev;
}

bool is_key_name(std::string_view name) { return find_key(name) != nullptr; }

// Several names set the same flag, and names not listed here are ignored.
Modifiers modifier_flags(const std::vector<std::string>& names) {
  Modifiers m;
  for (const auto& n : names) {
    if (n == "Shift") m.shift = true;
    else if (n == "Ctrl" || n == "Control") m.control = true;
    else if (n == "Alt" || n == "Option") m.option = true;
    else if (n == "AltGraph") m.level3 = true;
    else if (n == "Meta" || n == "Cmd" || n == "Command" || n == "OS") m.command = true;
    else if (n == "CapsLock") m.caps_lock = true;
  }
  return m;
}

// The left key comes first, and key_sequence presses the first one when it has to supply the
// modifier itself.
std::array<uint16_t, 2> modifier_keys(ModKey m) {
  switch (m) {
    case ModKey::Shift: return {42, 54};
    case ModKey::Control: return {29, 97};
    case ModKey::Option: return {56, 100};
    case ModKey::Command: return {125, 126};
  }
  return {0, 0};
}

// AltRight (100) counts as Option here, even in layouts where it is also the level-3 shift.
std::optional<ModKey> modifier_of(uint16_t evdev) {
  for (ModKey m : kModKeys) {
    auto keys = modifier_keys(m);
    if (evdev == keys[0] || evdev == keys[1]) return m;
  }
  return std::nullopt;
}

namespace {

bool contains(const std::vector<uint16_t>& keys, uint16_t k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

// A held key that X does not repeat: a press while it is down changes nothing.
bool not_repeated(uint16_t evdev, const KeyboardState& kb) {
  return modifier_of(evdev) || contains(kb.level3, evdev) || evdev == kCapsLock ||
         evdev == kNumLock || evdev == kScrollLock;
}

// The modifiers the fix-up handles: the four of the table, and the level-3
// shift whose keys the host's layout names.
struct ModGroup {
  bool wanted;
  // The front key is the one to press. Empty when the layout's level-3 keys are not given, and
  // then nothing can be pressed for the group.
  std::vector<uint16_t> keys;
};

std::vector<ModGroup> mod_groups(const Modifiers& wanted, const KeyboardState& kb) {
  std::vector<ModGroup> groups;
  for (ModKey m : kModKeys) {
    const auto keys = modifier_keys(m);
    groups.push_back({wants(wanted, m), {keys.begin(), keys.end()}});
  }
  groups.push_back({wanted.level3, kb.level3});
  return groups;
}

}  // namespace

// Plans the modifier changes, then the key, then the same changes undone. Example: KeyA (30) goes
// down with Shift wanted while the host's user holds the left Control (29). The steps are 42 down,
// 29 up, 30 down, 29 down, 42 up, so the key arrives with Shift alone and the user's Control is
// given back.
std::vector<KeyStep> key_sequence(uint16_t evdev, bool down, const Modifiers& wanted,
                                  const KeyboardState& kb) {
  const bool again = down && contains(kb.down, evdev);
  if (again && not_repeated(evdev, kb)) return {};
  const auto groups = mod_groups(wanted, kb);
  // A key that gives a wanted modifier stays down, whichever others it is in
  // (AltRight is Alt in the table and the level-3 shift in many layouts).
  auto serves_wanted = [&](uint16_t k) {
    // Example: with AltGraph wanted and AltRight held, Option is unwanted but key 100 is also in
    // the wanted level-3 group, so it is not released.
    return std::any_of(groups.begin(), groups.end(),
                       [&](const ModGroup& g) { return g.wanted && contains(g.keys, k); });
  };
  std::vector<KeyStep> before;
  for (const ModGroup& g : groups) {
    // The key being sent is itself a modifier of this group. Without the skip, pressing ShiftLeft
    // with Shift wanted would press 42 beforehand and release it afterwards.
    if (contains(g.keys, evdev)) continue;
    // Either key of a pair will do, so a held right Shift spares pressing the left one.
    const bool holding = std::any_of(g.keys.begin(), g.keys.end(),
                                     [&](uint16_t k) { return contains(kb.down, k); });
    if (g.wanted && !holding && !g.keys.empty()) {
      before.push_back({g.keys.front(), true});
    } else if (!g.wanted) {
      for (uint16_t k : g.keys) {
        // A key may belong to two unwanted groups, as AltRight can. A second release would also be
        // undone by a second press.
        const bool step_known = std::any_of(before.begin(), before.end(),
                                            [&](const KeyStep& s) { return s.evdev == k; });
        // Only keys held outside the sessions are lifted; what a session holds down stays as it
        // is.
        if (contains(kb.down, k) && !contains(kb.session_held, k) && !serves_wanted(k) && !step_known) {
          before.push_back({k, false});
        }
      }
    }
  }

  std::vector<KeyStep> out;
  // An ordinary key that is already down is let go first, so the press that follows is a new one:
  // a repeat of 30 becomes 30 up, 30 down.
  if (again) out.push_back({evdev, false});
  out.insert(out.end(), before.begin(), before.end());
  // CapsLock locks on its press and unlocks on the next one: one tap makes
  // the host's lock the viewer's, and it stays so. Only presses: a release
  // gives no text, and the ones a leaving window sends carry no modifiers.
  if (down && evdev != kCapsLock && wanted.caps_lock != kb.caps_locked) {
    out.push_back({kCapsLock, true});
    out.push_back({kCapsLock, false});
  }
  out.push_back({evdev, down});
  // Undone in reverse order, the last change first, each step with its direction turned round.
  for (auto it = before.rbegin(); it != before.rend(); ++it) out.push_back({it->evdev, !it->down});
  return out;
}

// Maps 0..1 onto the first to the last pixel: with b.x = 1920 and b.w = 1920, x = 1 gives 3839,
// not 3840, which would lie past the edge. Values outside the range are clamped and NaN counts as
// 0.
Point move_target(const Bounds& b, double x, double y) {
  auto clamp01 = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  const double w = b.w > 0 ? double(b.w) - 1 : 0;
  const double h = b.h > 0 ? double(b.h) - 1 : 0;
  return {b.x + clamp01(x) * w, b.y + clamp01(y) * h};
}

// Until the first move the centre of the bounds stands in. It is not stored, so it follows the
// bounds passed in.
Point InputState::pointer(const Bounds& b) const {
  if (pointer_) return *pointer_;
  return {b.x + b.w / 2.0, b.y + b.h / 2.0};
}

InputState::Move InputState::move(const Bounds& b, double x, double y) {
  return move(move_target(b, x, y));
}

InputState::Move InputState::move(Point to) {
  Move m{to, std::nullopt};
  pointer_ = m.to;
  // With several buttons held, slot 0 wins, then 2, then 1.
  if (held_[0]) m.drag_slot = 0;
  else if (held_[2]) m.drag_slot = 2;
  else if (held_[1]) m.drag_slot = 1;
  return m;
}

InputState::Press InputState::button(const Bounds& b, uint8_t button, bool down,
                                     Clock::time_point now) {
  // Every button number above 2 shares slot 2.
  const uint8_t slot = std::min<uint8_t>(button, 2);
  const Point at = pointer(b);
  held_[slot] = down;
  if (down) {
    bool again = false;
    if (last_press_ && last_slot_ == slot) {
      // A `now` that is not later than the last press counts as no time passed, not as a negative
      // span.
      const auto since = now > *last_press_ ? now - *last_press_ : Clock::duration::zero();
      again = since < kClickInterval && std::abs(last_press_at_.x - at.x) < kClickSlop &&
              std::abs(last_press_at_.y - at.y) < kClickSlop;
    }
    // Time and distance are measured from the previous press, not from the first of the series, so
    // a third quick press on the spot gives 3. Another slot, a longer pause or a larger step
    // starts again at 1.
    clicks_ = again ? clicks_ + 1 : 1;
    last_press_ = now;
    last_press_at_ = at;
    last_slot_ = slot;
  }
  // A release reports the count of the latest press, and at least 1 even if no press came before
  // it.
  return {at, slot, down, std::max<uint64_t>(clicks_, 1)};
}

int32_t wheel_pixels(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // Clamped before the cast, because converting a double beyond the int32_t range is undefined
  // behaviour. Infinities end up at the limits too.
  return static_cast<int32_t>(std::clamp<double>(r, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

uint32_t WheelAccumulator::take(int64_t& acc, int32_t px) {
  // A change of direction drops the remainder, so the first movement back does not have to work it
  // off.
  if ((acc > 0 && px < 0) || (acc < 0 && px > 0)) acc = 0;
  acc += px;
  // Whole clicks are taken out and the rest stays for the next call: one and a half clicks' worth
  // of pixels gives 1 and keeps the half. What stays is always less than one click, so the sum
  // cannot overflow.
  const int64_t clicks = acc / kPixelsPerClick;  // toward zero
  acc -= clicks * kPixelsPerClick;
  return static_cast<uint32_t>(clicks < 0 ? -clicks : clicks);
}

std::vector<WheelAccumulator::Clicks> WheelAccumulator::add(double dx, double dy) {
  std::vector<Clicks> out;
  const int32_t py = wheel_pixels(dy), px = wheel_pixels(dx);
  // The sign of this call's distance is enough to pick the button: take has dropped any remainder
  // of the opposite sign, and a distance of 0 gives no clicks. Positive dy scrolls down (5),
  // negative up (4).
  if (uint32_t n = take(acc_y_, py)) out.push_back({uint8_t(py > 0 ? 5 : 4), n});
  // Positive dx scrolls right (7), negative left (6). When both axes yield clicks, the vertical
  // ones come first.
  if (uint32_t n = take(acc_x_, px)) out.push_back({uint8_t(px > 0 ? 7 : 6), n});
  return out;
}

}  // namespace vxr::core::platform_x11
