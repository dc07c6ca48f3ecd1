// The host task's command set (HostCmd, from the application) and the events
// it reports (HostEvent, to the application's event pump). Plain values; the
// two one-shot replies make HostCmd move-only.
#pragma once

#include "proto/json.h"
#include "proto/perm.h"
#include "proto/signalling.h"
#include "runtime/oneshot.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vxr::core::host {

// The completion of an update hand-over; carries nothing.
struct Done {
  // There are no members to compare, so any two values are equal.
  bool operator==(const Done&) const = default;
};

// An invitation issued by this host. Only input, clipboard, files and audio
// of `perm` take part in the merge with the server's invitation.
struct LocalInvite {
  std::string id;
  // An upper bound: merge_invite keeps a permission only if the server's invitation grants it as
  // well.
  proto::Perm perm;
  std::optional<uint64_t> session_limit_secs;  // 0 counts as none
  // The comparison is strict, so an invitation is already expired in the second named here.
  std::optional<uint64_t> expires_at;          // wall-clock seconds; none: never
  // If either this or the server's flag is set, the user is asked. False therefore does not by
  // itself guarantee entry without consent.
  bool require_accept = false;
  bool operator==(const LocalInvite&) const = default;
};

// One remembered computer as listed (without its key).
struct TrustedComputer {
  std::string from_id;
  std::string name;
  std::optional<std::string> alias;
  proto::Perm perm;
  uint64_t since = 0;  // wall-clock seconds since 1970
  bool operator==(const TrustedComputer&) const = default;
};

namespace cmd {
// Commands name a session by its id alone. A session can end at any time, for instance by the
// viewer's bye, so the id may match nothing by the time the command is handled.
struct Accept {
  std::string session;
  proto::Perm perm;
};
struct Reject {
  std::string session;
};
struct End {
  std::string session;
};
struct SetPermissions {
  std::string session;
  proto::Perm perm;
};
struct SendChat {
  std::string session;
  std::string text;
};
struct SetUnattendedPassword {
  // Optional because absence has a meaning: in auth::Unattended::set_password an absent or empty
  // password turns unattended access off.
  std::optional<std::string> password;
};
struct SetUnattendedPasswordHash {
  // auth::Unattended::set_hash accepts only an Argon2 string; any other text turns unattended
  // access off instead of keeping the previous hash.
  std::optional<std::string> phc;
};
struct PrepareUpdate {
  std::filesystem::path path;
  runtime::Reply<Done> done;
};
struct RestoreAfterUpdate {
  std::filesystem::path path;
};
struct AcceptAndRemember {
  std::string session;
  proto::Perm perm;
};
struct CancelTransfer {
  std::string session;
  uint32_t transfer = 0;
};
struct AnswerFileRequest {
  std::string session;
  uint32_t transfer = 0;
  // The default refuses, so permission has to be set explicitly.
  bool allow = false;
};
struct SetAllowOwnDeviceFiles {
  bool on = false;
};
struct AddInvite {
  LocalInvite invite;
};
struct DisableInputGuard {
  std::string session;
};
struct RemoveInvite {
  std::string id;
};
struct LoadTrusted {
  std::filesystem::path path;
};
struct ListTrusted {
  runtime::Reply<std::vector<TrustedComputer>> reply;
};
struct RevokeTrusted {
  std::string from_id;
};
struct SetAllowOwnDevices {
  bool on = false;
};
// Has no fields: the alternative held by the variant is the whole message.
struct Shutdown {};
}  // namespace cmd

using HostCmd =
    std::variant<cmd::Accept, cmd::Reject, cmd::End, cmd::SetPermissions, cmd::SendChat,
                 cmd::SetUnattendedPassword, cmd::SetUnattendedPasswordHash, cmd::PrepareUpdate,
                 cmd::RestoreAfterUpdate, cmd::AcceptAndRemember, cmd::CancelTransfer,
                 cmd::AnswerFileRequest, cmd::SetAllowOwnDeviceFiles, cmd::AddInvite,
                 cmd::DisableInputGuard, cmd::RemoveInvite, cmd::LoadTrusted, cmd::ListTrusted,
                 cmd::RevokeTrusted, cmd::SetAllowOwnDevices, cmd::Shutdown>;

namespace event {
struct Registered {
  std::string id;
  std::optional<std::string> alias;
  // Comparing two std::variant values needs operator== on every alternative, so an event type
  // added without it would stop HostEvent from being comparable.
  bool operator==(const Registered&) const = default;
};
// Passed on from the signalling layer. The handler that emits it leaves the running sessions as
// they are.
struct SignalDisconnected {
  uint64_t retry_in_secs = 0;
  bool operator==(const SignalDisconnected&) const = default;
};
struct IncomingRequest {
  std::string session;
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  bool alias_changed_recently = false;
  std::optional<std::string> message;
  // The permissions may be narrower than the server sent, and require_accept is set if this host
  // has no valid invitation of its own to match.
  std::optional<proto::Invite> invite;  // as merged with this host's own invitation
  bool operator==(const IncomingRequest&) const = default;
};
struct SessionStarted {
  std::string session;
  std::string from_name;
  // Host::recognise sets "reconnect" when it reuses the permissions of a live session or a
  // remembered grant with the same device key.
  std::string access;                  // "invite", "own_device", "trusted", "reconnect", ...
  std::optional<std::string> account;  // only for a device of the same account
  proto::Perm perm;
  bool trusted = false;
  bool own_device = false;
  bool operator==(const SessionStarted&) const = default;
};
struct PermChanged {
  std::string session;
  proto::Perm perm;
  bool operator==(const PermChanged&) const = default;
};
struct SessionEnded {
  std::string session;
  // For a bye from the viewer this is the viewer's own text, or "closed" if that was empty.
  std::string reason;
  bool operator==(const SessionEnded&) const = default;
};
struct Chat {
  std::string session;
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct PermissionMissing {
  // Host::announce_blocker also sends "webrtc" when sessions cannot be started, or the text given
  // to Host::prepare for an unsupported desktop, so a receiver must be ready for other values.
  std::string kind;  // "screen_recording" or "accessibility"
  bool operator==(const PermissionMissing&) const = default;
};
struct Transfer {
  std::string session;
  uint32_t id = 0;
  std::string direction;
  std::string kind;
  std::vector<std::pair<std::string, uint64_t>> files;
  uint64_t done = 0;
  uint64_t total = 0;
  std::string state;
  bool operator==(const Transfer&) const = default;
};
struct Recording {
  std::string session;
  std::string from_id;
  bool on = false;
  bool operator==(const Recording&) const = default;
};
struct Wallpaper {
  std::string session;
  bool hidden = false;
  bool operator==(const Wallpaper&) const = default;
};
struct SessionLimit {
  std::string session;
  uint64_t left_secs = 0;
  bool operator==(const SessionLimit&) const = default;
};
struct SessionSummary {
  std::string session;
  json::Value summary;
  bool operator==(const SessionSummary&) const = default;
};
struct InputGuardSuspicious {
  std::string session;
  bool operator==(const InputGuardSuspicious&) const = default;
};
struct UpdateAvailable {
  // Host::on_update_available lets through only a version of 1 to 32 characters that starts with a
  // digit and passes valid_version.
  std::string version;
  bool operator==(const UpdateAvailable&) const = default;
};
}  // namespace event

using HostEvent =
    std::variant<event::Registered, event::SignalDisconnected, event::IncomingRequest,
                 event::SessionStarted, event::PermChanged, event::SessionEnded, event::Chat,
                 event::PermissionMissing, event::Transfer, event::Recording, event::Wallpaper,
                 event::SessionLimit, event::SessionSummary, event::InputGuardSuspicious,
                 event::UpdateAvailable>;

}  // namespace vxr::core::host
