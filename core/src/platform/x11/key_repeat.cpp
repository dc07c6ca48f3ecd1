#include "platform/x11/key_repeat.h"

#include "fs/private_file.h"
#include "log/log.h"
#include "proto/json_file.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace vxr::core::platform_x11 {
namespace {

constexpr std::string_view kTarget = "vxr_core::platform_x11";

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
  if (state.global_auto_repeat != AutoRepeatModeOn || keycode > 255) return false;
  return (state.auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
}

void KeyRepeat::repair(Display* d) {
  const auto recorded = load();
  for (unsigned keycode : recorded) set_repeat(d, keycode, true);
  if (!recorded.empty()) {
    log::info(kTarget, "powtarzanie {} klawiszy przywrocone z poprzedniego uruchomienia",
              recorded.size());
  }
  save();
}

void KeyRepeat::hold(Display* d, unsigned keycode) {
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

std::vector<unsigned> KeyRepeat::load() const {
  std::vector<unsigned> out;
  if (path_.empty()) return out;
  // {"keys": [keycode, ...]}
  auto keys = json::read_file_member<std::vector<unsigned>>(path_, "keys");
  if (!keys) {
    if (keys.error().kind == json::FileError::Kind::Malformed) {
      log::warn(kTarget, "zapis powtarzania klawiszy {} nieczytelny ({})", path_.string(), keys.error().text);
    }
    return out;
  }
  for (const unsigned code : *keys) {
    if (code >= 8 && code <= 255) out.push_back(code);
  }
  return out;
}

void KeyRepeat::save() const {
  if (path_.empty()) return;
  std::error_code ec;
  if (keys_.empty()) {
    std::filesystem::remove(path_, ec);
    return;
  }
  // Synced and renamed into place, as the display modes' record.
  const std::string text = nlohmann::json{{"keys", keys_}}.dump();
  if (auto w = vxr::fs::write_private(path_, text); !w) {
    log::warn(kTarget, "zapis powtarzania klawiszy {} nie zapisany: {}", path_.string(), w.error());
  }
}

}  // namespace vxr::core::platform_x11
