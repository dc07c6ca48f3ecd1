/*
 * Builds the state a session's holders share and sends its closed note and signalling messages
 * through the two queue senders, each tagged with the session id.
 */
#include "session/shared.h"

namespace vxr::core::session {

Shared::Shared(std::string session_id, std::string peer_id, platform::PlatformPtr platform_ptr,
               HostServices host_services, PermCellPtr perm_cell,
               runtime::Sender<proto::SignalOut> signal, NoteSender notes,
               std::shared_ptr<const runtime::Clock> clk)
    : session(std::move(session_id)),
      peer(std::move(peer_id)),
      services(std::move(host_services)),
      signal_tx(std::move(signal)),
      note_tx(std::move(notes)),
      clock(std::move(clk)),
      input(clock->now()) {
  // These two fields belong to ClipShared, so the initialiser list above cannot name them.
  platform = std::move(platform_ptr);
  perm = std::move(perm_cell);
}

void Shared::note_closed(std::string_view reason) {
  // The flag is set before sending, so the first reason wins.
  if (std::exchange(closed, true)) return;
  note_tx.send(note::Closed{session, std::string(reason)});
}

void Shared::send_signal(json::Value data) {
  signal_tx.send(proto::SignalOut{proto::SignalOut::Signal{session, std::move(data)}});
}

std::optional<proto::Perm> Shared::perm_copy() { return perm->perm; }

}  // namespace vxr::core::session
