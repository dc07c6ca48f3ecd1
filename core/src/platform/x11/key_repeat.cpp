/*
 * Switches the server's auto-repeat off for single keys and mirrors that, together with the keys
 * and buttons held down, to a small JSON file. A change to one of the three sets is followed by
 * save(), which rewrites the whole file from memory or removes it once all are empty. repair()
 * works from the file instead, and ends by saving the sets in memory, so it has to run before the
 * first hold() or key_down(). With an empty path nothing is stored, while the switching works as
 * usual.
 */
#include "platform/x11/key_repeat.h"

#include "fs/private_file.h"
#include "log/log.h"
#include "proto/json_file.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace vxr::core::platform_x11 {
namespace {

constexpr std::string_view kTarget = "vxr_core::platform_x11";

// KBKey limits the change to control.key; without it the mode would apply to the whole keyboard. A
// rejected request is logged and the caller goes on with its next key.
void set_repeat(Display* d, unsigned keycode, bool on) {
  XKeyboardControl control{};
  control.key = static_cast<int>(keycode);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  x11::ErrorTrap trap(d);
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
  if (int err = trap.sync()) log::warn(kTarget, "powtarzanie klawisza {}: blad X {}", keycode, err);
}

}  // namespace

bool key_repeats(Display* d, unsigned keycode) {
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  // auto_repeats is a bitmap of 32 bytes, one bit per keycode: keycode 38 is byte 4, bit 6. The
  // 255 bound keeps the index inside it.
  if (state.global_auto_repeat != AutoRepeatModeOn || keycode > 255) return false;
  return (state.auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
}

void KeyRepeat::repair(Display* d) {
  const Record recorded = load();
  for (unsigned keycode : recorded.repeat_off) set_repeat(d, keycode, true);
  if (!recorded.repeat_off.empty()) {
    log::info(kTarget, "powtarzanie {} klawiszy przywrocone z poprzedniego uruchomienia",
              recorded.repeat_off.size());
  }
  if (!recorded.keys.empty() || !recorded.buttons.empty()) {
    x11::ErrorTrap trap(d);
    for (unsigned keycode : recorded.keys) XTestFakeKeyEvent(d, keycode, 0, x11::kCurrentTime);
    for (unsigned button : recorded.buttons) XTestFakeButtonEvent(d, button, 0, x11::kCurrentTime);
    trap.sync();
    log::info(kTarget, "puszczone {} klawiszy i {} przyciskow wcisnietych przez poprzednie uruchomienie",
              recorded.keys.size(), recorded.buttons.size());
  }
  // Saves this run's sets, not the record just read. At startup they are empty, so the file goes
  // away and the same repair is not done twice.
  save();
}

void KeyRepeat::hold(Display* d, unsigned keycode) {
  // A key that does not repeat already is left out of the set, so release() will not turn on a
  // repeat that was off before.
  if (keys_.contains(keycode) || !key_repeats(d, keycode)) return;
  keys_.insert(keycode);
  save();
  set_repeat(d, keycode, false);
}

void KeyRepeat::release(Display* d) {
  for (unsigned keycode : keys_) set_repeat(d, keycode, true);
  keys_.clear();
  save();
}

void KeyRepeat::key_down(unsigned keycode, bool down) {
  // insert and erase tell whether the set changed, so a repeated press or an unknown release
  // writes no file.
  if (down ? held_keys_.insert(keycode).second : held_keys_.erase(keycode) > 0) save();
}

void KeyRepeat::button_down(unsigned button, bool down) {
  if (down ? held_buttons_.insert(button).second : held_buttons_.erase(button) > 0) save();
}

KeyRepeat::Record KeyRepeat::load() const {
  Record out;
  if (path_.empty()) return out;
  // {"keys": [keycode, ...], "held_keys": [keycode, ...], "held_buttons": [button, ...]}
  auto doc = json::read_file(path_);
  if (!doc) {
    // Other read errors give an empty record without a log line.
    if (doc.error().kind == json::FileError::Kind::Malformed) {
      log::warn(kTarget, "zapis powtarzania klawiszy {} nieczytelny ({})", path_.string(), doc.error().text);
    }
    return out;
  }
  // Read into locals first, so a record that fails the check returns empty and not half filled.
  std::vector<unsigned> repeat_off, keys, buttons;
  json::Fields f(*doc);
  f.required("keys", repeat_off).optional("held_keys", keys).optional("held_buttons", buttons);
  if (!f.ok()) {
    log::warn(kTarget, "zapis powtarzania klawiszy {} nieczytelny ({})", path_.string(), f.status().error());
    return out;
  }
  auto keep = [](const std::vector<unsigned>& from, unsigned lo, unsigned hi, std::vector<unsigned>& into) {
    for (const unsigned v : from) {
      if (v >= lo && v <= hi) into.push_back(v);
    }
  };
  // X keycodes run from 8 to 255; a value outside its range, such as 300, is dropped and the rest
  // are kept.
  keep(repeat_off, 8, 255, out.repeat_off);
  keep(keys, 8, 255, out.keys);
  keep(buttons, 1, 3, out.buttons);
  return out;
}

void KeyRepeat::save() const {
  if (path_.empty()) return;
  std::error_code ec;
  if (keys_.empty() && held_keys_.empty() && held_buttons_.empty()) {
    std::filesystem::remove(path_, ec);
    return;
  }
  nlohmann::json record{{"keys", keys_}};
  if (!held_keys_.empty()) record["held_keys"] = held_keys_;
  if (!held_buttons_.empty()) record["held_buttons"] = held_buttons_;
  // Renamed into place; written on every press and release, so not flushed:
  // only a killed process has to find it, and that loses nothing unflushed.
  if (auto w = vxr::fs::write_private(path_, record.dump(), {.durable = false}); !w) {
    log::warn(kTarget, "zapis powtarzania klawiszy {} nie zapisany: {}", path_.string(), w.error());
  }
}

}  // namespace vxr::core::platform_x11
