// Ports for the application's unit tests: hosts started on the given
// executor without platform or sessions and never probed reachable, and
// settings, viewer windows, update passes and the GUI loop that only count
// what they were asked. A test replaces the ones it looks at.
#pragma once

#include "app/app.h"
#include "app/state.h"
#include "app/tests/fake_windows.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace vxr::test {

class InertHosts : public app::HostStarter {
 public:
  core::host::HostHooks hooks() override { return {}; }
  bool reachable(std::string_view) override { return false; }
  core::host::HostHandle start(core::runtime::Executor executor, core::host::HostConfig config,
                               core::runtime::Sender<core::host::HostEvent> events,
                               core::host::HostHooks hooks) override {
    return core::host::start_host(std::move(executor), std::move(config), std::move(events), std::move(hooks));
  }
};

class CountedSettings : public app::SettingsFile {
 public:
  void save(app::AppState&) override { ++saves; }
  std::atomic<int> saves{0};
};

class CountedPasses : public app::UpdatePasses {
 public:
  void start_pass() override { ++passes; }
  std::atomic<int> passes{0};
};

// Keeps the GUI thread's jobs until the test runs them.
class HeldMainLoop : public app::MainLoop {
 public:
  bool post(std::function<void()> job) override {
    std::lock_guard l(m_);
    jobs_.push_back(std::move(job));
    return true;
  }
  void quit() override { ++quits; }
  size_t pending() const {
    std::lock_guard l(m_);
    return jobs_.size();
  }
  // Runs the jobs posted so far; how many.
  size_t run() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard l(m_);
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j();
    return jobs.size();
  }
  std::atomic<int> quits{0};

 private:
  mutable std::mutex m_;
  std::vector<std::function<void()>> jobs_;
};

class RecordedViewers : public app::ViewerOpener {
 public:
  std::expected<void, std::string> open(const app::AppHandle&, std::string target,
                                        std::optional<std::string> password) override {
    std::lock_guard l(m_);
    opened_.push_back(target + "|" + password.value_or("<none>"));
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard l(m_);
    return opened_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> opened_;
};

// The ports of an application for tests; without `state`, one over /tmp
// with default settings and no trust store.
inline app::AppPorts fake_ports(core::runtime::Executor executor,
                                std::shared_ptr<core::runtime::BlockingPool> pool = nullptr,
                                std::shared_ptr<app::Windows> windows = nullptr,
                                std::shared_ptr<app::AppState> state = nullptr) {
  return app::AppPorts{
      .state = state ? std::move(state) : std::make_shared<app::AppState>("/tmp", nullptr, app::config::Config{}),
      .executor = std::move(executor),
      .pool = pool ? std::move(pool) : std::make_shared<core::runtime::BlockingPool>(1),
      .windows = windows ? std::move(windows) : std::make_shared<FakeWindows>(),
      .hosts = std::make_shared<InertHosts>(),
      .settings = std::make_shared<CountedSettings>(),
      .viewers = std::make_shared<RecordedViewers>(),
      .updates = std::make_shared<CountedPasses>(),
      .main = std::make_shared<HeldMainLoop>(),
  };
}

}  // namespace vxr::test
