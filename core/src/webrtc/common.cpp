/*
 * Gives the fixed texts for connection states and send errors, and finds entries of a stats report
 * by id.
 */
#include "webrtc/webrtc.h"

namespace vxr::core::webrtc {

std::string_view state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::New: return "new";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
  }
  // Reached only by a value outside the cases above.
  return "new";
}

std::string_view send_error_text(SendError e) {
  switch (e) {
    case SendError::TooLarge: return "wiadomosc ponad 65536 bajtow";
    case SendError::NotOpen: return "kanal nie jest otwarty";
    case SendError::Failed: return "stos WebRTC odmowil wyslania";
  }
  return "?";
}

// Scans in order, so the first of two equal ids wins; null when none matches. The pointer leads
// into this report's own list and must not outlive it.
const CandidateStats* StatsReport::candidate(std::string_view id) const {
  for (const auto& c : candidates)
    if (c.id == id) return &c;
  return nullptr;
}

const CandidatePairStats* StatsReport::pair(std::string_view id) const {
  for (const auto& p : pairs)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace vxr::core::webrtc
