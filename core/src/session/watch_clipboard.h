// The host pasteboard watcher of one session: once a second it looks at the
// pasteboard and sends the viewer what changed — text as "clip" on
// "control", a picture as a PNG blob on "clip-bin", files as a host offer.
//
// `ClipShared` holds the fields of the session's shared state that the
// watcher reads; it is kept minimal so the session engine's own shared state
// can carry these same members (or hand out this struct) unchanged.
#pragma once

#include "clip/clipsession/clipsession.h"
#include "platform/platform.h"
#include "clip/data_channel.h"

#include <memory>
#include <optional>
#include <string>

namespace vxr::core::session {

struct ClipShared {
  platform::PlatformPtr platform;
  clipsession::PermCellPtr perm;  // the same cell the ClipState holds
  clipsession::ClipStatePtr clip;
  // The viewer's last "clip" text, stored by the control handler before it
  // puts the text on the pasteboard, so it is not sent back.
  std::optional<std::string> last_text;
  // Set once when the session ends; the watcher then stops.
  bool closed = false;
};

// Task body, spawned detached on the session's strand when the session is
// authorised (after ClipState::init_last) with the "control" channel open at
// that moment. `shared` is only touched on that strand.
// Ends by itself within about a second of `closed` being set.
runtime::Task<void> watch_clipboard(DataChannelPtr control, std::shared_ptr<ClipShared> shared);

}  // namespace vxr::core::session
