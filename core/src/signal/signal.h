// The signalling client: the host's one long-lived WebSocket connection to
// the signalling server. It registers the device, keeps the connection alive
// with JSON pings, sends what the host task and the sessions put on the
// outgoing queue, reports every server message it does not answer itself as
// a SignalEvent, and after any failure reconnects with a capped exponential
// back-off (1, 2, 4, 8, 16, then 30 s; reset by each "registered").
//
// Ownership and threads: `spawn` starts one task on a strand of the given
// executor and returns at once. The task owns the config and the receiving
// end of the outgoing queue; the caller keeps the events' receiving end, the
// stop cell and the join handle. To stop it, set the stop cell and await the
// join handle: a connected task sends a close frame first, every other state
// ends at once (a connection attempt in progress is abandoned). Dropping every
// sender of the outgoing queue ends the task at its next wait, without a
// close frame. Events are never waited for: with the receiver gone they are
// discarded and the task carries on.
#pragma once

#include "proto/signalling.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/stop.h"
#include "runtime/task.h"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vxr::core::signal {

// The settings of one task.
struct SignalConfig {
  std::string url;                // "ws://…" or "wss://…", used exactly as given
  std::optional<std::string> id;  // the device ID; replaced by each "registered"
  std::string key;                // the device key, sent only in "register"
  std::string name;               // the device name shown to viewers
  std::optional<std::string> pub; // the identity public-key text
};

namespace signal_event {
// The connection was lost or could not be made; the next attempt follows
// after this many seconds.
struct Disconnected {
  std::uint64_t retry_in_secs = 0;
  bool operator==(const Disconnected&) const = default;
};
}  // namespace signal_event

// What the task reports to the host task. The server messages carry their
// payload unchanged; "registered", "ping" and "pong" never arrive as such.
struct SignalEvent {
  using Registered = proto::SignalIn::Registered;  // id, turn, alias
  using Incoming = proto::SignalIn::Incoming;
  using Signal = proto::SignalIn::Signal;
  using Bye = proto::SignalIn::Bye;
  using Error = proto::SignalIn::Error;
  using UpdateAvailable = proto::SignalIn::UpdateAvailable;
  using Disconnected = signal_event::Disconnected;

  using Body = std::variant<Registered, Incoming, Signal, Bye, Error, UpdateAvailable, Disconnected>;
  Body body;
  bool operator==(const SignalEvent&) const = default;
};

// Keep-alive and limits of the connection.
inline constexpr std::chrono::seconds kKeepAlive{25};      // JSON "ping" period
inline constexpr std::chrono::seconds kSilenceLimit{60};   // no frame for this long: reconnect
inline constexpr std::chrono::seconds kAttemptLimit{20};   // whole connection attempt
inline constexpr std::chrono::seconds kCloseGrace{2};      // closing handshake at stop
inline constexpr std::chrono::seconds kWriteLimit{10};     // one frame written: else reconnect
inline constexpr std::uint64_t kMaxBackoffSecs = 30;

struct Options {
  // Every delay and limit of the task is measured on this clock.
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
  // TLS settings for wss. Null (the product's choice): fresh settings per
  // attempt that trust the system store. Tests put their own CA here; the
  // server name is verified either way.
  std::shared_ptr<asio::ssl::context> tls;
};

runtime::Join spawn(runtime::Executor ex, SignalConfig config,
                    runtime::Receiver<proto::SignalOut> outgoing,
                    runtime::Sender<SignalEvent> events, runtime::StopCellPtr stop,
                    Options options = {});

// The text of the one frame that carries `message` (compact JSON); empty
// only if writing failed.
std::string to_msg(const proto::SignalOut& message);

// The delay before the next attempt after `attempts` failed or lost
// connections since the last "registered": min(2^min(attempts, 5), 30) s.
std::uint64_t backoff_secs(std::uint32_t attempts);

// Server-controlled text made safe for one log line: at most `limit` bytes
// of it (never splitting a UTF-8 sequence, with the cut-off byte count
// noted), control characters written as escapes.
std::string log_excerpt(std::string_view text, std::size_t limit = 512);

}  // namespace vxr::core::signal
