// The bodies of the settings commands (get_config, set_config, set_password,
// set_autostart) and `save_config`, over the application state.
//
// `State` is the application state: `data_dir`, `config` (the settings) and
// `host` (the optional host handle), each of the latter two behind its own
// mutex, reached as `x.with([&](T& value) { ... })`. The lock order is the
// application's: settings, then host handle; nothing here takes them the
// other way, and the settings mutex is released before saving, hashing or
// restarting the host.
//
// Thread contract: the commands run on the dispatcher's thread and block for
// the file writes (and set_password for the hashing).
#pragma once

#include "config/config.h"
#include "host/commands.h"
#include "log/log.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vxr::app::config {

// Writes both settings files under the settings mutex, so writes never
// interleave and a file never mixes two versions.
template <class State>
void save_config(State& st) {
  st.config.with([&](Config& c) { save(c, st.data_dir); });
}

template <class State>
core::json::Ordered config_view(State& st, bool autostart_available) {
  return st.config.with([&](Config& c) { return view(c, autostart_available); });
}

namespace detail {
template <class State>
void send_to_host(State& st, core::host::HostCmd cmd) {
  st.host.with([&](auto& handle) {
    if (handle) handle->send(std::move(cmd));
  });
}
}  // namespace detail

// Checks the whole patch before changing anything; applies it, sends the
// own-device switches to a running host (even when unchanged), saves, and
// calls `restart_host` when the name, the server or relay-only mode changed.
// The answer is the view after the change, or "err.name_length" /
// "err.server_url" with nothing applied, saved or sent.
template <class State>
std::expected<core::json::Ordered, std::string> set_config(State& st, const ConfigPatch& patch,
                                                            const std::function<void()>& restart_host,
                                                            bool autostart_available) {
  std::expected<PatchOutcome, std::string> outcome;
  st.config.with([&](Config& c) {
    Config next = c;
    outcome = apply_patch(next, patch);
    if (!outcome) return;
    c = std::move(next);
    if (patch.allow_own_devices) {
      core::log::info("app", "dostęp z moich urządzeń bez hasła: {}", *patch.allow_own_devices);
      detail::send_to_host(st, core::host::cmd::SetAllowOwnDevices{*patch.allow_own_devices});
    }
    if (patch.allow_own_device_files) {
      core::log::info("app", "kopiowanie plików przez moje urządzenia bez pytania: {}", *patch.allow_own_device_files);
      detail::send_to_host(st, core::host::cmd::SetAllowOwnDeviceFiles{*patch.allow_own_device_files});
    }
  });
  if (!outcome) return std::unexpected(outcome.error());
  save_config(st);
  if (outcome->restart && restart_host) restart_host();
  return config_view(st, autostart_available);
}

// A text of 8 or more characters becomes the new hash; none or "" removes
// the password. A hash that cannot be made fails with "err.unknown" and
// changes nothing (the old password stays, the host hears nothing). The new
// hash is saved (identity.json) and handed to a running host.
template <class State>
std::expected<void, std::string> set_password(State& st, const std::optional<std::string>& password,
                                              const Hasher& hash = default_hasher()) {
  std::optional<std::string> phc;
  if (password && !password->empty()) {
    if (auto ok = check_password(*password); !ok) return ok;
    phc = hash(*password);
    if (!phc) return std::unexpected("err.unknown");
  }
  st.config.with([&](Config& c) {
    c.unattended_password_hash = phc;
    c.unattended_password.reset();  // a new choice supersedes an unmigrated one
  });
  save_config(st);
  st.host.with([&](auto& handle) {
    if (handle) handle->set_unattended_password_hash(phc);
  });
  return {};
}

// Stores and saves the switch, then applies it to the login item when this
// copy may have one (`apply`, e.g. autostart::set; its failure is ignored).
template <class State>
void set_autostart(State& st, bool enabled, bool autostart_available,
                   const std::function<void(bool)>& apply) {
  st.config.with([&](Config& c) { c.autostart = enabled; });
  save_config(st);
  if (autostart_available && apply) apply(enabled);
}

}  // namespace vxr::app::config
