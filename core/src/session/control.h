// The viewer's "control" channel on the host side: each message is parsed,
// passed through the permission gates and carried out. Input goes to the
// session's input queue (InputQueue: moves coalesced, bounded), from which
// the reader injects between messages, so a flood of input never holds the
// other messages back; chat, the hello and the password exchange are handled
// here; clipboard text is recorded as the viewer's and queued for its put on
// the pasteboard (put_viewer_texts); every other request becomes a command on
// the session's own queue, executed by the session loop in order with the
// host's commands.
//
// Threads: runs on the channel's reader task on the session's strand, one
// message at a time, and never waits.
#pragma once

#include "proto/viewer_msg.h"
#include "session/shared.h"

#include <span>
#include <string_view>

namespace vxr::core::session {

// One received message, text or bytes: dropped without a word unless it is
// one valid viewer message (the JSON reader refuses text that is not UTF-8),
// then gated by the permission set as it stands now and carried out.
void on_control_message(Shared& shared, std::string_view bytes, const CmdSender& cmds);

// Carries out one message that passed its gate.
void handle_control(Shared& shared, const proto::ViewerMsg& msg, const CmdSender& cmds);

// Injects the oldest queued input event; false when none was queued.
bool inject_next(Shared& shared, const CmdSender& cmds);

}  // namespace vxr::core::session
