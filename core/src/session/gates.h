// Which control-channel messages a session acts upon: before authorisation
// only the hello and the password exchange; afterwards everything else, each
// under the permission it needs.
#pragma once

#include "proto/perm.h"
#include "proto/viewer_msg.h"

#include <optional>

namespace vxr::core::session {

enum class Gate {
  Accept,
  Drop,    // silently
  Notice,  // dropped with the rate-limited "no_perm" log line
  Refuse,  // a "files_offer" without `files`: answered with "files_cancel"
};

// `perm` is the session's permission set as copied for this message; none
// while the session is not authorised.
Gate gate(const std::optional<proto::Perm>& perm, const proto::ViewerMsg& msg);

}  // namespace vxr::core::session
