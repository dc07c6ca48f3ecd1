/*
 * Changes the settings held in the application state, writes them to disk and tells a running
 * host. Each setter alters the config inside its accessor's callback, then calls save_config,
 * which enters that accessor again for the write. set_password reaches the host after the save;
 * set_config sends its switches before it and may restart the host after it. When no host is
 * running, the messages are skipped.
 */
#include "commands/settings_store.h"

#include "app/state.h"
#include "host/commands.h"
#include "log/log.h"

namespace vxr::app::config {

void save_config(AppState& st) {
  st.config.with([&](Config& c) { save(c, st.data_dir); });
}

core::json::Ordered config_view(AppState& st, bool autostart_available) {
  return st.config.with([&](Config& c) { return view(c, autostart_available); });
}

namespace {

void send_to_host(AppState& st, core::host::HostCmd cmd) {
  st.host.with([&](auto& handle) {
    if (handle) handle->send(std::move(cmd));
  });
}

}  // namespace

std::expected<core::json::Ordered, std::string> set_config(AppState& st, const ConfigPatch& patch,
                                                            const std::function<void()>& restart_host,
                                                            bool autostart_available) {
  std::expected<PatchOutcome, std::string> outcome;
  st.config.with([&](Config& c) {
    // The patch is tried on a copy, so a refused one leaves the live settings untouched and sends
    // nothing.
    Config next = c;
    outcome = apply_patch(next, patch);
    if (!outcome) return;
    c = std::move(next);
    // Presence of the optional is tested, not its value: a patch that carries false still sends
    // false to the host.
    if (patch.allow_own_devices) {
      core::log::info("app", "dostęp z moich urządzeń bez hasła: {}", *patch.allow_own_devices);
      send_to_host(st, core::host::cmd::SetAllowOwnDevices{*patch.allow_own_devices});
    }
    if (patch.allow_own_device_files) {
      core::log::info("app", "kopiowanie plików przez moje urządzenia bez pytania: {}", *patch.allow_own_device_files);
      send_to_host(st, core::host::cmd::SetAllowOwnDeviceFiles{*patch.allow_own_device_files});
    }
  });
  if (!outcome) return std::unexpected(outcome.error());
  save_config(st);
  if (outcome->restart && restart_host) restart_host();
  return config_view(st, autostart_available);
}

std::expected<void, std::string> set_password(AppState& st, const std::optional<std::string>& password,
                                              const Hasher& hash) {
  // Stays empty for a missing or empty password; storing and handing on that empty value is what
  // removes the password.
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

void set_autostart(AppState& st, bool enabled, bool autostart_available,
                   const std::function<void(bool)>& apply) {
  st.config.with([&](Config& c) { c.autostart = enabled; });
  save_config(st);
  if (autostart_available && apply) apply(enabled);
}

}  // namespace vxr::app::config
