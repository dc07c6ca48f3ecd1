/*
 * Passes log records to a single process-wide sink, after a filter by level and target. install
 * sets up the shared state once; from then on `enabled` reads only the ceiling and `write` only
 * the flag and the sink, with no lock here, so the sink must do its own locking.
 */
#include "log/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <array>
#include <atomic>
#include <mutex>

namespace vxr::core::log {
namespace {

// Installed once and never removed, so readers need no lock after they have
// seen `installed` set.
struct Installed {
  std::once_flag once;
  std::atomic<bool> installed{false};
  // Off is 0 and the other levels are higher, so `enabled` refuses them all until install raises
  // this.
  std::atomic<int> ceiling{static_cast<int>(Level::Off)};
  // Set before `installed` and left alone afterwards; read it only after seeing that flag.
  std::shared_ptr<spdlog::sinks::sink> sink;
};

Installed& state() {
  static Installed s;  // function-local static: the one process-wide logger
  return s;
}

// Targets of the WebRTC stack, the WebSocket client and the TLS library.
constexpr std::array<std::string_view, 8> kNetworkPrefixes = {
    "webrtc", "rtc", "ice", "sctp", "dtls", "websocket", "beast", "openssl"};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (level == Level::Off) return false;
  // A higher number is more verbose: with the ceiling at Info (3), Debug (4) is refused. Relaxed
  // order is enough, since `write` does its own check before touching the sink.
  if (static_cast<int>(level) > s.ceiling.load(std::memory_order_relaxed)) return false;
  if (level > Level::Warn) {
    for (auto prefix : kNetworkPrefixes) {
      // Compares leading characters, not whole path parts, so a target that merely begins with
      // "ice" is held to warn and error too.
      if (target.starts_with(prefix)) return false;
    }
  }
  return true;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  // Pairs with the release store in install: a thread that reads true here also sees the finished
  // `sink`.
  if (!s.installed.load(std::memory_order_acquire)) return;
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  try {
    s.sink->log(msg);
  } catch (...) {
    // Logging never reports a failure to the code that logs.
  }
}

bool install(std::shared_ptr<spdlog::sinks::sink> sink, Level ceiling) {
  auto& s = state();
  bool won = false;
  // Only the first caller runs the body. Others, including those that wait for it, keep `won`
  // false, and their sink is not used.
  std::call_once(s.once, [&] {
    s.sink = std::move(sink);
    s.ceiling.store(static_cast<int>(ceiling), std::memory_order_relaxed);
    // Must stay last, because it publishes the sink and ceiling stored above.
    s.installed.store(true, std::memory_order_release);
    won = true;
  });
  return won;
}

}  // namespace vxr::core::log
