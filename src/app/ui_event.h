// The page side of host events: UiEvent (the payload of "host-event"), and
// the records through which pages see host sessions.
#pragma once

#include "host/commands.h"
#include "proto/json.h"
#include "proto/perm.h"

#include <optional>
#include <string>

namespace vxr::app {

// What the pages learn about an invitation that brought a viewer in.
struct InviteInfo {
  uint64_t created_at = 0;
  std::optional<uint64_t> session_limit_secs;
  bool input = false;
  bool clipboard = false;
  std::string note;
  bool operator==(const InviteInfo&) const = default;
};

// One host session as the application knows it (also get_session's answer).
struct SessionInfo {
  std::string session;
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  bool alias_changed_recently = false;
  std::optional<std::string> message;
  std::optional<InviteInfo> via_invite;
  bool active = false;
  std::optional<core::proto::Perm> perm;
  std::optional<std::string> access;
  bool operator==(const SessionInfo&) const = default;
};

core::json::Ordered to_json(const InviteInfo& invite);
core::json::Ordered to_json(const SessionInfo& info);

// One host event as the pages see it. The invitation of a request is reduced
// to InviteInfo and a start keeps five of its fields; everything else of a
// host event reaches the page unchanged.
class UiEvent {
 public:
  static UiEvent from(core::host::HostEvent event);

  const core::host::HostEvent& event() const { return event_; }
  // The variant's "type" text.
  std::string_view type() const;
  // The session the event is about, none for the host-wide ones.
  std::optional<std::string> session() const;
  // "type" first, then the fields in declaration order; null for absent
  // optionals, no key left out.
  core::json::Ordered to_json() const;

 private:
  explicit UiEvent(core::host::HostEvent e) : event_(std::move(e)) {}
  core::host::HostEvent event_;
};

std::optional<InviteInfo> invite_info(const std::optional<core::proto::Invite>& invite);

}  // namespace vxr::app
