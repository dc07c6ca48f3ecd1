// The bodies of the settings and operating-system commands: get_config,
// set_config, set_password, set_autostart, os_permissions, open_os_settings,
// open_logs and open_page (the keychain commands are in commands/secrets.h).
#pragma once

#include "bridge/dispatch.h"

namespace vxr::app {

void register_settings_commands(CommandTable& table);

}  // namespace vxr::app
