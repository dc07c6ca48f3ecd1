// The application handle: what every command body, the host-event pump and
// the start-up code reach the running application through. It owns nothing
// of the Qt layer; windows are reached through the Windows interface, which
// the shell implements on Qt (and tests with a fake).
#pragma once

#include "app/product.h"
#include "host/host.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::app {

class AppState;

// The application's windows by label.
//
// Thread contract: every method may be called from any thread. Queries
// answer from a table the implementation keeps current (labels of windows
// that exist now); requests are carried out on the GUI thread, in the order
// they were made, and return at once.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual std::vector<std::string> labels() const = 0;
  // Builds the window of `spec.label`, or, when it exists, gives it the focus
  // if `spec.focus` and otherwise leaves it alone. Unlike the other requests
  // it waits for the GUI thread (a bounded wait) and returns why the window
  // could not be made.
  virtual std::expected<void, std::string> open(WindowSpec spec) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void set_title(std::string_view label, std::string title) = 0;
  virtual void close_all_but_main() = 0;
  // Delivers the event to the listeners of one window, or of every window
  // when `label` is none; windows the gate excludes from `name` get nothing.
  virtual void emit(std::string name, std::string payload_json,
                    std::optional<std::string> label) = 0;
};

class App {
 public:
  App(core::runtime::Executor executor, std::shared_ptr<core::runtime::BlockingPool> pool,
      std::shared_ptr<Windows> windows)
      : executor(std::move(executor)), pool(std::move(pool)), windows(std::move(windows)) {}

  const core::runtime::Executor executor;
  const std::shared_ptr<core::runtime::BlockingPool> pool;
  const std::shared_ptr<Windows> windows;

  // The managed application state: none until the setup step registers it.
  // A second registration keeps the first object.
  std::shared_ptr<AppState> state() const;
  bool manage(std::shared_ptr<AppState> state);

  // Set once during assembly, before any window exists.
  bool test_instance = false;
  // The host's platform and session spawner (production: X11 with the Qt
  // clipboard, the session engine).
  std::function<core::host::HostHooks()> host_hooks;
  // Whether TCP port 443 of a wss:// URL's host answers (blocking); none:
  // the real probe.
  std::function<bool(std::string_view url)> reachable;
  // Starts a core host and returns its handle at once (called under the
  // settings lock: it must not block or take the application's locks);
  // none: core::host::start_host on `executor`.
  std::function<core::host::HostHandle(core::host::HostConfig, core::runtime::Sender<core::host::HostEvent>,
                                       core::host::HostHooks)>
      start_host;
  // Writes the settings file; none: nothing is written.
  std::function<void(AppState&)> save_config;
  // The viewer-window opener (target, password); none: not available.
  std::function<std::expected<void, std::string>(std::string, std::optional<std::string>)>
      open_viewer;
  // Starts one update pass; none: nothing happens.
  std::function<void(const std::shared_ptr<App>&)> start_update_pass;

  // Runs a job on the GUI thread later; false when it cannot be queued.
  std::function<bool(std::function<void()>)> post_main;
  // Every timer of the application's own tasks runs on this clock.
  std::shared_ptr<const core::runtime::Clock> clock = core::runtime::system_clock();
  // Set when the end-after test hook has armed its one timer (one App per
  // process, so this is the process-wide flag).
  std::atomic<bool> demo_end_armed{false};

  // Host-event pumps still running; the exit path waits for zero.
  std::atomic<int> pumps{0};

  // Leaves the event loop: the usual exit path. None: not available.
  std::function<void()> quit;

  // How the program starts again after the exit clean-up: it replaces this
  // process and returns only when that failed, with the reason.
  using Relaunch = std::function<std::string()>;
  // Asks for a relaunch after the exit clean-up; without `start` the same
  // program starts again.
  void request_relaunch(Relaunch start = {});
  bool relaunch_requested() const;
  Relaunch relaunch_start() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
  bool relaunch_ = false;
  Relaunch relaunch_start_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace vxr::app
