// The session-control commands: what the session window (and the main
// window's status line) call to read a session, accept or reject a viewer,
// end a session, grant and revoke single permissions, answer file requests,
// cancel transfers, switch off the input guard and chat.
//
// A decision that gives a viewer more access is refused with
// "perm.remote_input" while a remote input was injected within the last
// 2500 ms: it may come from the viewer's own mouse. Revocations and refusals
// always pass. Each host call queues one command and returns at once; with no
// host running it is skipped and the command answers as it otherwise would.
#pragma once

#include "bridge/dispatch.h"
#include "proto/json.h"
#include "proto/perm.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vxr::core::host { class RemoteInputStamp; }
namespace vxr::app {

// Whether a remote input was injected within the last `ms` milliseconds.
using InputGuard = std::function<bool(uint64_t ms)>;

// The guard of the running process (the stamp its hosts' sessions write).
InputGuard process_input_guard(std::shared_ptr<const core::host::RemoteInputStamp> stamp);

// Wires the session-control bodies into the table. `guard` decides every
// check of recent remote input.
void register_session_commands(CommandTable& table, InputGuard guard);

// The permission set a page sends: an object (input and clipboard required,
// diag true and the rest false when absent) or an array of two to eight flags
// in declaration order with the same tail. The failure is the inner reason.
std::expected<core::proto::Perm, std::string> read_page_perm(const core::json::Doc& doc);

}  // namespace vxr::app
