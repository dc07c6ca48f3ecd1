// Test hooks: VXR_DEMO_CONNECT (open a viewer window shortly after start,
// VXR_DEMO_CONNECT_TIMES times, once more after VXR_DEMO_REOPEN_AFTER
// seconds) and VXR_DEMO_END_AFTER (end the first started session after that
// many seconds; only in a test instance).
#pragma once

#include "app/app.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vxr::app {

// An optional "+" and one or more decimal digits that fit in 64 bits;
// anything else (absent too) is none.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint64_t> env_u64(const char* name);

// Splits "target[:password]" at the first ":".
std::pair<std::string, std::optional<std::string>> split_demo_connect(std::string_view value);

// Reads VXR_DEMO_CONNECT and, when set, spawns the connect task.
void start_demo_connect(const AppHandle& app);

core::runtime::Task<void> demo_connect_task(AppHandle app, std::string target,
                                            std::optional<std::string> password);

// Called for every "session_started" before the table is updated.
void demo_end_hook(const AppHandle& app, const std::string& session);

core::runtime::Task<void> demo_end_task(AppHandle app, std::string session, uint64_t seconds);

}  // namespace vxr::app
