// The host pasteboard watcher of one session: once a second it looks at the
// pasteboard and sends the viewer what changed — text as "clip" on
// "control", a picture as a PNG blob on "clip-bin", files as a host offer —
// and the task that puts the viewer's "clip" texts on the pasteboard.
//
// `ClipShared` holds the fields of the session's shared state that the
// watcher reads; it is kept minimal so the session engine's own shared state
// can carry these same members (or hand out this struct) unchanged.
#pragma once

#include "clip/clipsession/clipsession.h"
#include "platform/platform.h"
#include "clip/data_channel.h"
#include "runtime/pool.h"
#include "runtime/waker.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vxr::core::session {

struct ClipShared {
  platform::PlatformPtr platform;
  clipsession::PermCellPtr perm;  // the same cell the ClipState holds
  clipsession::ClipStatePtr clip;
  // The viewer's last "clip" text, stored by the control handler before the
  // text goes to the pasteboard, so it is not sent back.
  std::optional<std::string> last_text;
  // Bumped when a text of the viewer's is queued and when each of its puts
  // ends: a pasteboard text read begun before is stale.
  uint64_t text_generation = 0;
  // The viewer's texts waiting for their put, oldest first; `text_putting`
  // also counts the one being put. While it is not zero every text read is
  // stale (it may have seen the pasteboard before the put).
  std::deque<std::string> texts_to_put;
  uint32_t text_putting = 0;
  // Wakes put_viewer_texts: a text queued, or the puts are to end.
  runtime::WakerPtr text_wake;
  bool text_puts_end = false;
  // The viewer said it takes a text too long for "clip" as a "text" blob.
  bool viewer_takes_text = false;
  // Set once when the session ends; the watcher then stops.
  bool closed = false;

  // Records the viewer's text as the last one and queues its put; once the
  // puts have ended (the session is over) the text is dropped.
  void queue_viewer_text(std::string text);
  // The same for a text that came as a "text" blob: taken only when it is
  // valid UTF-8, not empty and within the text limit.
  void take_viewer_blob_text(std::string text);
  // Whether a text read begun at `generation` still tells what the
  // pasteboard holds: no put of the viewer's started or ended since, none
  // running now.
  bool text_read_current(uint64_t generation) const {
    return generation == text_generation && text_putting == 0;
  }
};

// Task body, spawned on the session's strand once "control" is open: puts the
// viewer's queued texts on the pasteboard one at a time, in order, on the
// blocking pool (a desktop clipboard may hand the call to its own busy thread
// and wait for it). Ends once `text_puts_end` is set and `text_wake`
// notified, after the texts queued by then are put.
runtime::Task<void> put_viewer_texts(std::shared_ptr<ClipShared> shared, runtime::BlockingPool& pool);

// Task body, spawned detached on the session's strand when the session is
// authorised (after ClipState::init_last) with the "control" channel open at
// that moment. `shared` is only touched on that strand.
// Ends by itself within about a second of `closed` being set.
runtime::Task<void> watch_clipboard(clip::DataChannelPtr control, std::shared_ptr<ClipShared> shared);

}  // namespace vxr::core::session
