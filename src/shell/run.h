// The life of the process: assembly, the event loop, the setup step and the
// shutdown that stops the core host, then the relaunch an update asked for.
#pragma once

#include <string>
#include <vector>

namespace vxr::shell {

// Runs the application; returns the process's exit status.
int run(int argc, char** argv);

// Replaces the process with `exe` and `args` (args[0] included); returns only
// when that fails.
void relaunch(const std::string& exe, const std::vector<std::string>& args);

}  // namespace vxr::shell
