// The two queues around one session: SessionCmd items drive it (from the
// host task and from the session's own control-channel reader and input
// path), SessionNote items report to the host task (one queue shared by all
// sessions). Both are unbounded; a send never waits and a send to a party
// that has gone is dropped.
//
// Also the session's start parameters and the spawn hook through which the
// host task starts sessions (tests of the host give it fake sessions).
#pragma once

#include "proto/clipxfer.h"
#include "proto/json.h"
#include "platform/platform.h"
#include "session/host_services.h"
#include "proto/perm.h"
#include "proto/signalling.h"
#include "video/quality.h"
#include "runtime/queue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vxr::crypto::identity {
class HostIdentity;
}

namespace vxr::core::session {

// How long a session that ends (Denied, Updating, a summary at the end) lets
// its last control message go out before the connection closes. The host
// times its bye to the server from it, so the viewer hears the reason first.
inline constexpr std::chrono::milliseconds kEndPause{300};

// How long the peer connection may take to answer the viewer's offer. A
// stack that never completes the answer ends the session as failed instead
// of leaving the viewer waiting for it.
inline constexpr std::chrono::seconds kAnswerLimit{15};

// How long a tick waits for the connection's statistics. The answer takes
// milliseconds; a request that hangs gives a tick without them, and no new
// request is made until it has answered.
inline constexpr std::chrono::seconds kStatsLimit{5};

// How long the authorisation waits for the host clipboard's reads (text,
// file list, picture; all through the desktop's clipboard thread) before
// "auth_ok" and the video go ahead without them.
inline constexpr std::chrono::seconds kClipboardLimit{30};

// Silence of the viewer (nothing on "control", no RTCP) after which the keys
// and buttons it holds are let go on the host: above the viewer's longest
// gap between receiver reports (1.5 s), so a button held still survives an
// idle link.
inline constexpr std::chrono::milliseconds kHeldSilence{1750};

// ---- commands -------------------------------------------------------------------

namespace cmd {
struct Signal {  // the data of a viewer's "signal": an offer or one ICE candidate
  json::Value data;
};
struct NeedsApproval {  // "own_devices_off", "trust_blocked" or none
  std::optional<std::string> reason;
};
struct Authorized {
  proto::Perm perm;
};
struct PakeOffer {  // the host's first password-exchange message, sent unchanged
  json::Value offer;
};
struct InputBlocked {  // "own_window" or "elevated"
  std::string reason;
};
struct Event {  // a summary event, e.g. "reconnect" with {}
  std::string name;
  json::Value value;
};
struct SessionLimit {
  uint64_t left_secs = 0;
};
struct PakeConfirm {
  std::string confirm;
};
struct Denied {
  std::string reason;
};
struct SetPerm {
  proto::Perm perm;
};
struct Chat {
  std::string text;
};
struct SelectDisplay {  // -1: all displays
  int32_t index = 0;
};
struct Displays {};
struct Diag {};
struct Quality {
  quality::Request request;
};
struct Updating {};
struct Resize {
  uint32_t w = 0;
  uint32_t h = 0;
  bool restore = false;
};
struct Recording {
  bool on = false;
};
struct Wallpaper {  // hide, show, or none for automatic
  std::optional<bool> hide;
};
struct FilesOffer {
  std::vector<clipxfer::FileEntry> files;
  uint32_t id = 0;
};
struct FilesGet {
  uint32_t id = 0;
};
struct FilesCancel {
  uint32_t id = 0;
};
struct CancelTransfer {
  uint32_t id = 0;
};
struct AnswerFileRequest {
  uint32_t id = 0;
  bool allow = false;
};
struct RefuseOffer {
  std::string reason;
  uint32_t id = 0;
};
struct OwnDeviceFiles {
  bool allow = false;
};
struct DisableInputGuard {};
struct Close {};
}  // namespace cmd

using SessionCmd =
    std::variant<cmd::Signal, cmd::NeedsApproval, cmd::Authorized, cmd::PakeOffer,
                 cmd::InputBlocked, cmd::Event, cmd::SessionLimit, cmd::PakeConfirm, cmd::Denied,
                 cmd::SetPerm, cmd::Chat, cmd::SelectDisplay, cmd::Displays, cmd::Diag,
                 cmd::Quality, cmd::Updating, cmd::Resize, cmd::Recording, cmd::Wallpaper,
                 cmd::FilesOffer, cmd::FilesGet, cmd::FilesCancel, cmd::CancelTransfer,
                 cmd::AnswerFileRequest, cmd::RefuseOffer, cmd::OwnDeviceFiles,
                 cmd::DisableInputGuard, cmd::Close>;

using CmdSender = runtime::Sender<SessionCmd>;
using CmdReceiver = runtime::Receiver<SessionCmd>;

// ---- notes ----------------------------------------------------------------------

namespace note {
struct Hello {
  std::string session;
  std::string offer_fingerprints;
  std::string answer_fingerprints;
  std::optional<std::string> viewer_key;  // confirmed by the offer's attestation
  bool pake = false;
};
struct PakeReply {
  std::string session;
  std::string msg;
  std::string confirm;
};
struct Recording {
  std::string session;
  std::string peer;
  bool on = false;
};
struct Transfer {
  std::string session;
  std::string direction;  // "from_host" | "to_host"
  std::string kind;       // "files"
  std::vector<std::pair<std::string, uint64_t>> files;
  std::string state;  // "offered", "available", "request", "denied", "start", "progress", …
  uint64_t done = 0;
  uint64_t total = 0;
  uint32_t id = 0;
};
struct Chat {
  std::string session;
  std::string text;
};
struct Wallpaper {
  std::string session;
  bool hidden = false;
};
struct Summary {
  std::string session;
  json::Value summary;
};
struct InputGuardSuspicious {
  std::string session;
};
struct Closed {  // at most once per session
  std::string session;
  std::string reason;  // "closed" or "failed"
};
struct CaptureError {
  std::string session;
  std::string message;
};
// The last note of every session task, sent once its own end is done: the
// video stopped, the desktop picture and the display mode given back, the
// peer connection closed. The host waits for these at shutdown.
struct Ended {
  std::string session;
};
}  // namespace note

using SessionNote = std::variant<note::Hello, note::PakeReply, note::Recording, note::Transfer,
                                 note::Chat, note::Wallpaper, note::Summary,
                                 note::InputGuardSuspicious, note::Closed, note::CaptureError,
                                 note::Ended>;

using NoteSender = runtime::Sender<SessionNote>;
using NoteReceiver = runtime::Receiver<SessionNote>;

// The session id every note begins with.
const std::string& note_session(const SessionNote& note);

// ---- start parameters -----------------------------------------------------------

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

struct SessionParams {
  std::string session;  // id assigned by the signalling server
  std::string peer;     // the viewer's device id
  std::vector<IceServer> ice_servers;
  std::optional<std::string> viewer_key;  // as announced in the incoming request
  platform::PlatformPtr platform;
  HostServices services;
  runtime::Sender<proto::SignalOut> signal_tx;
  NoteSender note_tx;
  std::shared_ptr<const crypto::identity::HostIdentity> identity;
  bool force_relay = false;
};

// Starts one session task and returns the sending end of its command queue at
// once. The host task takes this as a parameter so its tests can run fake
// sessions; production passes the session engine's own spawn.
using Spawner = std::function<CmdSender(SessionParams)>;

}  // namespace vxr::core::session
