// The keychain commands secret_get, secret_set and secret_del. A keychain
// job ends asynchronously (an unlock prompt may take as long as the user
// likes); each command answers the page from its job's end, so nothing
// waits for it: the windows stay responsive, and quitting while a job is
// pending leaves that job's answer to a page that is gone (dropped).
//
// Thread contract: registered at assembly; the bodies run on the GUI thread,
// where the jobs also end.
#pragma once

#include "bridge/dispatch.h"

namespace vxr::app {

void register_secret_commands(CommandTable& table);

}  // namespace vxr::app
