// What the settings commands (get_config, set_config, set_password,
// set_autostart) and `save_config` do to the application state: change the
// settings, save them, and hand the changes to a running host.
//
// The state's one lock is held while the settings file is written (so the
// writes keep the order of the changes) and released before hashing or
// restarting the host.
//
// Thread contract: the commands run on the dispatcher's thread and block for
// the file writes (and set_password for the hashing).
#pragma once

#include "config/config.h"
#include "proto/json.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vxr::app {
class AppState;
}

namespace vxr::app::config {

// Writes both settings files under the settings mutex, so writes never
// interleave and a file never mixes two versions.
void save_config(AppState& st);

core::json::Ordered config_view(AppState& st, bool autostart_available);

// Checks the whole patch before changing anything; applies it, sends the
// own-device switches to a running host (even when unchanged), saves, and
// calls `restart_host` when the name, the server or relay-only mode changed.
// The answer is the view after the change, or "err.name_length" /
// "err.server_url" with nothing applied, saved or sent.
std::expected<core::json::Ordered, std::string> set_config(AppState& st, const ConfigPatch& patch,
                                                            const std::function<void()>& restart_host,
                                                            bool autostart_available);

// A text of 8 or more characters becomes the new hash; none or "" removes
// the password. A hash that cannot be made fails with "err.unknown" and
// changes nothing (the old password stays, the host hears nothing). The new
// hash is saved (identity.json) and handed to a running host.
std::expected<void, std::string> set_password(AppState& st, const std::optional<std::string>& password,
                                              const Hasher& hash = default_hasher());

// Stores and saves the switch, then applies it to the login item when this
// copy may have one (`apply`, e.g. autostart::set; its failure is ignored).
void set_autostart(AppState& st, bool enabled, bool autostart_available,
                   const std::function<void(bool)>& apply);

}  // namespace vxr::app::config
