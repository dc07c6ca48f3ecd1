// The keychain commands secret_get, secret_set and secret_del. A keychain
// job ends asynchronously (an unlock prompt may take as long as the user
// likes); the body runs the event loop until its job has answered, so the
// windows stay responsive while the page's call waits.
//
// Thread contract: registered at assembly; the bodies run on the GUI thread.
#pragma once

#include "bridge/dispatch.h"

namespace vxr::app {

void register_secret_commands(CommandTable& table);

}  // namespace vxr::app
