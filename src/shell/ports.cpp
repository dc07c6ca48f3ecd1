/*
 * Fills the application's ports with small adapters: two put work on the Qt application object's
 * event loop, others hand settings and viewer requests to functions in `app`, and the last starts
 * hosts on X11. The hosts are the only part with shared state, one `LazyEngine` made in
 * `x11_hosts`. `X11HostsImpl` and the hooks it gives out hold it by shared pointer, so the engine
 * holder lasts as long as any of them. Nothing of WebRTC is created until a host calls
 * `make_spawner`, which ends in `LazyEngine::spawner`.
 */
#include "shell/ports.h"

#include "app/hooks.h"
#include "commands/settings_store.h"
#include "commands/viewer.h"
#include "host_start/host_start.h"
#include "log/log.h"
#include "session/engine.h"
#include "webrtc/webrtc.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

namespace vxr::shell {

namespace {

class QtMainLoop final : public app::MainLoop {
 public:
  bool post(std::function<void()> job) override {
    // Queued even when the caller is already on the application's thread, so the job never runs
    // inside `post` and the caller may still hold its locks.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
    return true;
  }
  void quit() override {
    // Quitting takes its place in the same queue as the posted jobs, so those posted before it run
    // first.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  }
};

class DiskSettings final : public app::SettingsFile {
 public:
  void save(app::AppState& state) override { app::config::save_config(state); }
};

class ViewerWindows final : public app::ViewerOpener {
 public:
  std::expected<void, std::string> open(const app::AppHandle& app, std::string target,
                                        std::optional<std::string> password) override {
    return app::open_viewer_window(app, target, password, std::nullopt, std::nullopt);
  }
};

// The process's one engine, made on first need. Several hosts may ask at
// once (a restart starts the new one first).
class LazyEngine {
 public:
  LazyEngine(core::runtime::Executor executor, std::shared_ptr<core::runtime::BlockingPool> pool,
             uint64_t failures)
      : executor_(std::move(executor)), pool_(std::move(pool)), failures_left_(failures) {}

  std::expected<core::session::Spawner, std::string> spawner() {
    // Held through the whole creation: a second host asking meanwhile waits here and then finds
    // the engine made, instead of building another.
    std::lock_guard lock(mutex_);
    if (!engine_) {
      // Counts down only while there is no engine. With 2, the first two calls fail, and the third
      // goes on to create the stack.
      if (failures_left_ > 0) {
        --failures_left_;
        return std::unexpected(std::string("WebRTC: VXR_DEMO_WEBRTC_FAIL"));
      }
      auto stack = core::webrtc::Stack::create();
      // Returns with `engine_` still null, which is what lets the next call try again.
      if (!stack) return std::unexpected("WebRTC: " + stack.error().text);
      auto e = std::make_shared<core::session::Engine>();
      e->stack = *stack;
      e->executor = executor_;
      e->pool = pool_;
      e->local_addresses = app::ice_local_addresses();
      // Stored only once every field is filled in; from then on each call takes its spawner from
      // this same engine.
      engine_ = e;
    }
    return core::session::spawner(engine_);
  }

  bool wait_for_encoders(std::chrono::milliseconds limit) {
    // The pointer is copied under the lock and the wait happens outside it, so a host asking for a
    // spawner is not held up for as long as `limit`. The copy also keeps the engine alive during
    // the wait. With no engine made yet there are no encoders, and the answer is true at once.
    std::shared_ptr<core::session::Engine> engine;
    {
      std::lock_guard lock(mutex_);
      engine = engine_;
    }
    return !engine || engine->pump.threads->wait_idle(limit);
  }

 private:
  const core::runtime::Executor executor_;
  const std::shared_ptr<core::runtime::BlockingPool> pool_;
  std::mutex mutex_;
  std::shared_ptr<core::session::Engine> engine_;
  uint64_t failures_left_;
};

core::host::HostHooks x11_hooks(const std::shared_ptr<LazyEngine>& engine,
                                const std::shared_ptr<core::platform::Clipboard>& clipboard,
                                const std::shared_ptr<core::host::RemoteInputStamp>& remote_input) {
  core::host::HostHooks hooks;
  hooks.remote_input = remote_input;
  // The hooks capture shared pointers by value, so they stay usable after the `X11Hosts` that gave
  // them out is gone. A platform that cannot be made is logged here and reaches the caller only as
  // a null pointer.
  hooks.make_platform = [clipboard]() -> core::platform::PlatformPtr {
    auto made = core::platform_x11::create("", {clipboard});
    if (!made) core::log::error("app", "platforma X11: {}", made.error());
    return made ? *made : nullptr;
  };
  hooks.make_spawner = [engine] { return engine->spawner(); };
  return hooks;
}

class X11HostsImpl final : public X11Hosts {
 public:
  X11HostsImpl(std::shared_ptr<LazyEngine> engine, std::shared_ptr<core::platform::Clipboard> clipboard,
               std::shared_ptr<core::host::RemoteInputStamp> remote_input)
      : engine_(std::move(engine)), clipboard_(std::move(clipboard)), remote_input_(std::move(remote_input)) {}
  core::host::HostHooks hooks() override { return x11_hooks(engine_, clipboard_, remote_input_); }
  bool reachable(std::string_view url) override { return core_.reachable(url); }
  core::host::HostHandle start(core::runtime::Executor executor, core::host::HostConfig config,
                               core::runtime::Sender<core::host::HostEvent> events,
                               core::host::HostHooks hooks) override {
    // Passes on the hooks it is given and adds none: a caller that wants the shared engine and
    // clipboard takes them from `hooks()` first.
    return core_.start(std::move(executor), std::move(config), std::move(events), std::move(hooks));
  }
  bool wait_for_encoders(std::chrono::milliseconds limit) override { return engine_->wait_for_encoders(limit); }

 private:
  app::CoreHosts core_;
  const std::shared_ptr<LazyEngine> engine_;
  const std::shared_ptr<core::platform::Clipboard> clipboard_;
  const std::shared_ptr<core::host::RemoteInputStamp> remote_input_;
};

}  // namespace

std::shared_ptr<app::MainLoop> qt_main_loop() { return std::make_shared<QtMainLoop>(); }

std::shared_ptr<app::SettingsFile> settings_file() { return std::make_shared<DiskSettings>(); }

std::shared_ptr<app::ViewerOpener> viewer_windows() { return std::make_shared<ViewerWindows>(); }

std::shared_ptr<X11Hosts> x11_hosts(core::runtime::Executor executor,
                                    std::shared_ptr<core::runtime::BlockingPool> pool, bool test_instance,
                                    std::shared_ptr<core::platform::Clipboard> clipboard,
                                    std::shared_ptr<core::host::RemoteInputStamp> remote_input) {
  // Outside a test instance the variable is not even read, and the count is 0; the same holds for
  // a test instance where it gives no value.
  const uint64_t failures = test_instance ? app::env_u64("VXR_DEMO_WEBRTC_FAIL").value_or(0) : 0;
  auto engine = std::make_shared<LazyEngine>(std::move(executor), std::move(pool), failures);
  return std::make_shared<X11HostsImpl>(std::move(engine), std::move(clipboard), std::move(remote_input));
}

}  // namespace vxr::shell
