/*
 * Builds the application handle from its ports and keeps what threads share through it: the
 * demo-end latch and the pump count as atomics, the relaunch request under a mutex. It also turns
 * a signalling status into JSON and passes shutdown and session-end requests to the core host held
 * in the state.
 */
#include "app/app.h"

#include "app/state.h"
#include "log/log.h"

#include <cstdlib>

namespace vxr::app {

namespace {

template <class T>
std::shared_ptr<T> present(std::shared_ptr<T> port, const char* name) {
  // Checking inside a pass-through function lets the constructor's initialiser list stop on a null
  // port before the const member is set.
  if (!port) {
    core::log::error("app", "aplikacja bez portu {}", name);
    std::abort();
  }
  return port;
}

}  // namespace

App::App(AppPorts ports)
    : state(present(std::move(ports.state), "state")),
      executor(std::move(ports.executor)),
      pool(present(std::move(ports.pool), "pool")),
      windows(present(std::move(ports.windows), "windows")),
      hosts(present(std::move(ports.hosts), "hosts")),
      settings(present(std::move(ports.settings), "settings")),
      viewers(present(std::move(ports.viewers), "viewers")),
      updates(present(std::move(ports.updates), "updates")),
      main(present(std::move(ports.main), "main")),
      clock(present(std::move(ports.clock), "clock")),
      test_instance(ports.test_instance) {}

// The exchange reads and sets in one step, so of two simultaneous callers just one sees the old
// false and gets true.
bool App::arm_demo_end() { return !demo_end_armed_.exchange(true); }

bool App::demo_end_armed() const { return demo_end_armed_.load(); }

// The guard keeps a reference, so the App must outlive it.
App::PumpCount::PumpCount(App& app) : app_(app) { app_.pumps_.fetch_add(1); }

App::PumpCount::~PumpCount() { app_.pumps_.fetch_sub(1); }

int App::pumps() const { return pumps_.load(); }

void App::request_relaunch(Relaunch start) {
  // Flag and start change under one lock; a later request replaces the earlier start, even with an
  // empty one.
  std::lock_guard lock(mutex_);
  relaunch_ = true;
  relaunch_start_ = std::move(start);
}

bool App::relaunch_requested() const {
  std::lock_guard lock(mutex_);
  return relaunch_;
}

App::Relaunch App::relaunch_start() const {
  std::lock_guard lock(mutex_);
  return relaunch_start_;
}

core::json::Ordered to_json(const SignalStatus& status) {
  core::json::Ordered o = core::json::Ordered::object();
  if (std::holds_alternative<Connecting>(status)) {
    o["state"] = "connecting";
  } else if (const auto* on = std::get_if<Online>(&status)) {
    o["state"] = "online";
    o["id"] = on->id;
    o["alias"] = on->alias ? core::json::Ordered(*on->alias) : core::json::Ordered(nullptr);
  } else {
    o["state"] = "offline";
    // std::get throws for any alternative but Offline, so a new status needs its own branch above.
    o["retry_in_secs"] = std::get<Offline>(status).retry_in_secs;
  }
  return o;
}

void AppState::shutdown_host() {
  host.with([](auto& h) {
    // With no host in the slot the request is dropped.
    if (h) h->send(core::host::cmd::Shutdown{});
  });
}

void AppState::end_session(const std::string& session) {
  host.with([&](auto& h) {
    if (h) h->end(session);
  });
}

}  // namespace vxr::app
