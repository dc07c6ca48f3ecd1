// Small helpers of the update tests: running a tool through the shell and
// the base64 text that manifests and settings carry keys and signatures in.
#pragma once

#include <string>

namespace vxr::test {

// Runs `cmd` with /bin/sh and returns what it wrote to stdout (empty when
// the shell could not be started).
std::string run_shell(const std::string& cmd);

// Standard base64 with padding, on one line.
std::string base64(const std::string& bytes);

}  // namespace vxr::test
