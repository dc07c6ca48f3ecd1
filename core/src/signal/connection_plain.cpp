// The ws connection: Beast's WebSocket over plain TCP.
#include "signal/ws_connection.h"

namespace vxr::core::signal::detail {

std::shared_ptr<Connection> make_plain(runtime::Executor strand, Endpoint ep) {
  return std::make_shared<WsConnection<PlainWs>>(strand, std::move(ep), nullptr);
}

}  // namespace vxr::core::signal::detail
