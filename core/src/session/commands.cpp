/*
 * Reads the session id in place; the returned reference is valid only as long as `note`.
 */
#include "session/commands.h"

namespace vxr::core::session {

const std::string& note_session(const SessionNote& note) {
  return std::visit([](const auto& n) -> const std::string& { return n.session; }, note);
}

}  // namespace vxr::core::session
