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

class App;
using AppHandle = std::shared_ptr<App>;

// Starting core hosts. Any thread.
class HostStarter {
 public:
  virtual ~HostStarter() = default;
  // The platform and session spawner of one new host (production: X11 with
  // the Qt clipboard, the session engine). Called before each start.
  virtual core::host::HostHooks hooks() = 0;
  // Whether TCP port 443 of a wss:// URL's host answers. Blocks: called on
  // the blocking pool.
  virtual bool reachable(std::string_view url) = 0;
  // Starts a core host on `executor` and returns its handle at once. Called
  // under the state's lock: must not block or wait for another thread that
  // takes it.
  virtual core::host::HostHandle start(core::runtime::Executor executor, core::host::HostConfig config,
                                       core::runtime::Sender<core::host::HostEvent> events,
                                       core::host::HostHooks hooks) = 0;
};

// The settings file. Any thread; blocks for the write. Failures are logged
// by the writer and not reported.
class SettingsFile {
 public:
  virtual ~SettingsFile() = default;
  virtual void save(AppState& state) = 0;
};

// Opening viewer windows. GUI thread.
class ViewerOpener {
 public:
  virtual ~ViewerOpener() = default;
  // The viewer window for `target`, as the page command open_viewer opens it.
  virtual std::expected<void, std::string> open(const AppHandle& app, std::string target,
                                                std::optional<std::string> password) = 0;
};

// Update passes asked for by the signalling server's announcement. Any
// thread; returns at once.
class UpdatePasses {
 public:
  virtual ~UpdatePasses() = default;
  virtual void start_pass() = 0;
};

// The GUI thread's event loop. Any thread; returns at once.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `job` on the GUI thread later; false when it cannot be queued.
  virtual bool post(std::function<void()> job) = 0;
  // Leaves the event loop: the usual exit path.
  virtual void quit() = 0;
};

// What the application is given at construction; every port is present.
struct AppPorts {
  // The application's state, made from the settings before the application.
  std::shared_ptr<AppState> state;
  // The application's tasks run here (any thread may post).
  core::runtime::Executor executor;
  // Blocking work (any thread may queue).
  std::shared_ptr<core::runtime::BlockingPool> pool;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<HostStarter> hosts;
  std::shared_ptr<SettingsFile> settings;
  std::shared_ptr<ViewerOpener> viewers;
  std::shared_ptr<UpdatePasses> updates;
  std::shared_ptr<MainLoop> main;
  // Every timer of the application's own tasks runs on this clock.
  std::shared_ptr<const core::runtime::Clock> clock = core::runtime::system_clock();
  // A test instance (VXR_DATA_DIR): the test hooks and overrides apply.
  bool test_instance = false;
};

class App {
 public:
  // Aborts when a port is missing: that is a fault of the assembly.
  explicit App(AppPorts ports);

  // Never null.
  const std::shared_ptr<AppState> state;
  const core::runtime::Executor executor;
  const std::shared_ptr<core::runtime::BlockingPool> pool;
  const std::shared_ptr<Windows> windows;
  const std::shared_ptr<HostStarter> hosts;
  const std::shared_ptr<SettingsFile> settings;
  const std::shared_ptr<ViewerOpener> viewers;
  const std::shared_ptr<UpdatePasses> updates;
  const std::shared_ptr<MainLoop> main;
  const std::shared_ptr<const core::runtime::Clock> clock;
  const bool test_instance;

  // True for the first caller only: the end-after test hook arms its one
  // timer (one App per process, so this is the process-wide flag).
  bool arm_demo_end();
  bool demo_end_armed() const;

  // Host-event pumps still running (each ends once its host has ended and
  // its events are handled): a pump counts itself while the guard lives.
  class PumpCount {
   public:
    explicit PumpCount(App& app);
    ~PumpCount();
    PumpCount(const PumpCount&) = delete;
    PumpCount& operator=(const PumpCount&) = delete;

   private:
    App& app_;
  };
  int pumps() const;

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
  std::atomic<bool> demo_end_armed_{false};
  std::atomic<int> pumps_{0};
  bool relaunch_ = false;
  Relaunch relaunch_start_;
};



}  // namespace vxr::app
