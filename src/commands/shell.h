// The bodies of the shell's own commands: get_status, get_session,
// debug_log, mock_incoming, active_sessions and notify_sessions.
#pragma once

#include "bridge/dispatch.h"

namespace vxr::app {

void register_shell_commands(CommandTable& table);

}  // namespace vxr::app
