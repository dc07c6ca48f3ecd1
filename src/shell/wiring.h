// Wires the bodies of the application's modules (OS pages) into the command table.
#pragma once

#include "dispatch.h"

namespace vxr::shell {

void register_module_commands(app::CommandTable& table);

}  // namespace vxr::shell
