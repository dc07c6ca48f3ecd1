// Core start-up: records the process-wide values (runtime/process_info.h)
// and puts back what an earlier run left behind.
#pragma once

#include "runtime/process_info.h"

#include <filesystem>
#include <string>

namespace vxr::core {

// Core start-up, called once by the application after its log is set up and
// before it reads its settings: records the version, creates the data
// directory with any missing parents (a failure is ignored), removes the
// temporary files that writers killed mid-write left in it, records it, and
// puts back a desktop picture that an earlier run left hidden. Never fails.
// Blocks while a picture is put back; install the application's main thread
// (runtime::set_main_thread) before calling it.
void init_core(std::string version, std::filesystem::path data_dir);

}  // namespace vxr::core
