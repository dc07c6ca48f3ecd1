// The state one session shares between its task, its control-channel reader
// (with the input path), the WebRTC callbacks and the clipboard, diagnostics
// and keyframe tasks. Created once per session before the peer connection;
// every holder keeps it alive by reference count.
//
// Threads: every holder runs on the session's strand (the peer connection's
// observer is handed the strand, so its callbacks are posted there), so the
// fields take no lock; nor does the permission cell, which the clipboard
// state shares on the same strand.
#pragma once

#include "clip/clipsession/clipsession.h"
#include "proto/json.h"
#include "platform/platform.h"
#include "proto/perm.h"
#include "proto/signalling.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "session/commands.h"
#include "session/input.h"
#include "session/watch_clipboard.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vxr::core::session {

inline constexpr std::string_view kLogTarget = "vxr_core::session";

// The session's permission set: empty until the host authorises the session.
// One cell is shared with the session's clipboard state.
using PermCell = clipsession::PermCell;
using PermCellPtr = clipsession::PermCellPtr;

// The clipboard watcher's fields (platform, permission cell, clipboard
// state, the viewer's last text and its texts on the way to the pasteboard,
// the closed flag) come from ClipShared, so the watcher runs on the
// session's own state.
struct Shared : ClipShared {
  Shared(std::string session, std::string peer, platform::PlatformPtr platform,
         HostServices services, PermCellPtr perm, runtime::Sender<proto::SignalOut> signal_tx,
         NoteSender note_tx, std::shared_ptr<const runtime::Clock> clock);

  const std::string session;
  const std::string peer;
  const HostServices services;
  const runtime::Sender<proto::SignalOut> signal_tx;
  const NoteSender note_tx;
  const std::shared_ptr<const runtime::Clock> clock;

  std::pair<std::string, std::string> fingerprints;  // offer, answer
  std::optional<std::string> pake_confirm;
  std::optional<std::string> viewer_key;  // confirmed by the offer's attestation
  Notices notices;
  InputState input;
  std::string mid = "0";
  // Local candidates found before the answer went out; none once it has.
  std::optional<std::vector<json::Value>> pending_candidates = std::vector<json::Value>{};
  int32_t display = 0;
  bool hello_seen = false;
  bool pake_replied = false;
  bool diag_running = false;

  // The closed note, at most once per session ("closed" or "failed").
  void note_closed(std::string_view reason);
  // "signal" {session, data} to the viewer through the signalling server.
  void send_signal(json::Value data);
  std::optional<proto::Perm> perm_copy();
};

using SharedPtr = std::shared_ptr<Shared>;

}  // namespace vxr::core::session
