// Test helper: every core test program installs a memory sink as the
// process-wide log sink (trace level), so tests can assert exact log texts.
#pragma once

#include "log/log.h"

#include <string>
#include <vector>

namespace vxr::test {

struct LogLine {
  core::log::Level level;
  std::string target;
  std::string message;
};

// Lines logged since the program started or since the last clear().
std::vector<LogLine> log_lines();
void clear_log();
// True when some line's message equals `message` exactly.
bool logged(const std::string& message);
// True when some line's message contains `part`.
bool logged_containing(const std::string& part);

// Installs the memory sink; the test main calls it before any test.
void install_log_capture();

}  // namespace vxr::test
