// The one application-wide state object, made from the settings before the
// application and reached by every command, the host-event pump, the updater
// and the exit handler. One lock guards all of it: each field's accessors
// take that lock, and an update of one field may read or change another
// inside it (host start replaces the host under the settings it read).
#pragma once

#include "app/ui_event.h"
#include "config/config.h"
#include "host/host.h"
#include "proto/json.h"
#include "trust/trust.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vxr::app {

// One field of the state, behind the state's one lock. `with` runs `f` on
// the value under the lock; keep `f` to a copy or an in-place update, and
// call out only after it has returned. `get` copies the value out.
template <class T>
class Locked {
 public:
  explicit Locked(std::recursive_mutex& mutex, T value = T{}) : mutex_(mutex), value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::recursive_mutex& mutex_;
  T value_;
};

// The signalling status the pages show.
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Online {
  std::string id;
  std::optional<std::string> alias;
  bool operator==(const Online&) const = default;
};
struct Offline {
  uint64_t retry_in_secs = 0;
  bool operator==(const Offline&) const = default;
};
using SignalStatus = std::variant<Connecting, Online, Offline>;

// The host starts asked for and whether their runner is at work.
struct HostStarts {
  uint64_t requested = 0;
  bool running = false;
};

core::json::Ordered to_json(const SignalStatus& status);

class AppState {
 public:
  AppState(std::filesystem::path data_dir, std::shared_ptr<trust::Trust> trust,
           config::Config config)
      : data_dir(std::move(data_dir)), trust(std::move(trust)), config(mutex_, std::move(config)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

 private:
  mutable std::recursive_mutex mutex_;

 public:
  const std::filesystem::path data_dir;
  // The viewer trust store; synchronises itself.
  const std::shared_ptr<trust::Trust> trust;
  Locked<config::Config> config;
  Locked<std::optional<core::host::HostHandle>> host{mutex_};
  Locked<SignalStatus> status{mutex_, Connecting{}};
  Locked<std::map<std::string, SessionInfo>> sessions{mutex_};
  Locked<std::map<std::string, std::string>> viewer_passwords{mutex_};
  Locked<std::map<std::string, std::string>> viewer_messages{mutex_};
  Locked<std::string> signal_url{mutex_};
  Locked<HostStarts> host_starts{mutex_};

  // Posts Shutdown to the running host, if any; the handle stays.
  void shutdown_host();
  // Asks the running host, if any, to end the session.
  void end_session(const std::string& session);
};

}  // namespace vxr::app
