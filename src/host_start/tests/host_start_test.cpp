#include "host_start/host_start.h"

#include "app/state.h"
#include "app/tests/fake_ports.h"
#include "commands/settings_store.h"
#include "log_capture.h"
#include "memory_platform.h"
#include "temp_dir.h"
#include "trust/trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vxr::app {
namespace {

TEST(ChooseSignalUrl, FallsBackOnlyFromThePrimaryWhenOnlyTheFallbackAnswers) {
  struct Case {
    std::string configured;
    bool primary_up, fallback_up;
    std::string chosen;
    std::vector<std::string> probed;
  } cases[] = {
      {"wss://remote.vexlin.example/ws", true, true, "wss://remote.vexlin.example/ws",
       {"wss://remote.vexlin.example/ws"}},
      {"wss://remote.vexlin.example/ws", false, true, "wss://fallback.vexlin.example/remote/ws",
       {"wss://remote.vexlin.example/ws", "wss://fallback.vexlin.example/remote/ws"}},
      {"wss://remote.vexlin.example/ws", false, false, "wss://remote.vexlin.example/ws",
       {"wss://remote.vexlin.example/ws", "wss://fallback.vexlin.example/remote/ws"}},
      // Any other text, also the same server written differently, is used unprobed.
      {"wss://remote.vexlin.example/ws/", false, true, "wss://remote.vexlin.example/ws/", {}},
      {"WSS://remote.vexlin.example/ws", false, true, "WSS://remote.vexlin.example/ws", {}},
      {"ws://127.0.0.1:9000/ws", false, true, "ws://127.0.0.1:9000/ws", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + (c.primary_up ? " up" : " down"));
    std::vector<std::string> probed;
    test::clear_log();
    auto chosen = choose_signal_url(c.configured, [&](std::string_view url) {
      probed.emplace_back(url);
      return url == "wss://remote.vexlin.example/ws" ? c.primary_up : c.fallback_up;
    });
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(test::logged("remote.vexlin.example nieosiągalne, łączę przez fallback.vexlin.example"),
              chosen != c.configured);
  }
}

TEST(SignalReachable, OnlyWssIsProbed) {
  // None of these may touch the network: the scheme alone decides.
  for (auto url : {"ws://127.0.0.1:1/ws", "https://127.0.0.1/", "", "wss:/x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(signal_reachable(url));
  }
  // A name that cannot resolve (reserved .invalid) is unreachable without a connection.
  EXPECT_FALSE(signal_reachable("wss://nothing.invalid/ws"));
}

TEST(IceLocalAddresses, LoopbackIsNamedOnlyWhenNothingElseIsUp) {
  using V = std::vector<std::string>;
  const LocalAddress lo4{"127.0.0.1", true, true}, lo6{"::1", true, true};
  const LocalAddress eth{"10.1.2.3", false, true}, eth6{"fe80::1", false, true}, down{"10.9.9.9", false, false};
  struct Case {
    const char* what;
    std::vector<LocalAddress> addresses;
    V chosen;
  } cases[] = {
      {"an ordinary machine: the stack's own choice", {lo4, lo6, eth}, {}},
      {"IPv6 only besides loopback", {lo4, eth6}, {}},
      {"a loopback-only namespace", {lo4, lo6}, {"127.0.0.1"}},
      {"the other interface is down", {lo4, down}, {"127.0.0.1"}},
      {"nothing at all", {}, {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ice_local_addresses(c.addresses), c.chosen);
  }
}

TEST(WebEngineFlags, LoopbackIsAllowedOnlyOnALoopbackOnlyMachine) {
  const std::string lo = "--allow-loopback-in-peer-connection";
  const std::string mdns = "--disable-features=WebRtcHideLocalIpsWithMdns";
  struct Case {
    const char* flags;
    bool loopback_only;
    std::string want;
  } cases[] = {
      {"--disable-gpu", false, "--disable-gpu"},
      {"", false, ""},
      {"--disable-features=A", false, "--disable-features=A"},
      {"", true, lo + " " + mdns},
      {"--disable-gpu", true, "--disable-gpu " + lo + " " + mdns},
      {"  --disable-gpu  ", true, "--disable-gpu " + lo + " " + mdns},
      {"--allow-loopback-in-peer-connection --disable-gpu", true, lo + " --disable-gpu " + mdns},
      // a longer switch that merely starts the same way is another switch
      {"--allow-loopback-in-peer-connection-x", true, "--allow-loopback-in-peer-connection-x " + lo + " " + mdns},
      // the engine keeps one --disable-features: the feature joins the list
      {"--disable-features=A,B --x", true, "--disable-features=A,B,WebRtcHideLocalIpsWithMdns --x " + lo},
      {"--disable-features=", true, mdns + " " + lo},
      {"--disable-features=WebRtcHideLocalIpsWithMdns,A", true, "--disable-features=WebRtcHideLocalIpsWithMdns,A " + lo},
      {"--disable-features=WebRtcHideLocalIpsWithMdnsX", true, "--disable-features=WebRtcHideLocalIpsWithMdnsX,WebRtcHideLocalIpsWithMdns " + lo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(web_engine_flags(c.flags, c.loopback_only), c.want);
  }
}

TEST(WebEngineFlags, SceneGraphDrawsInSoftwareOnlyWhenTheEngineComposesInSoftware) {
  struct Case {
    const char* flags;
    bool backend_chosen;
    bool want;
  } cases[] = {
      {"--disable-gpu", false, true},
      {"--allow-loopback-in-peer-connection  --disable-gpu --x", false, true},
      {"--disable-gpu=1", false, true},
      // the GPU path needs the OpenGL scene graph
      {"", false, false},
      {"--x", false, false},
      // other switches that merely start the same way
      {"--disable-gpu-vsync", false, false},
      {"--disable-gpu-compositing", false, false},
      {"--no-disable-gpu", false, false},
      // the user's own choice of backend stands
      {"--disable-gpu", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(software_scene_graph(c.flags, c.backend_chosen), c.want);
  }
}

// A restart from the settings: the new host (and its signalling) is in
// place before the old one is told to shut down, so the page never sees a
// moment without a host, and the status goes back to "connecting".
class HostRestart : public testing::Test {
 protected:
  struct Signals {
    std::mutex mutex;
    std::vector<std::string> seen;  // "start <url>" / "stop <url>", in order
    void add(std::string line) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(line));
    }
    std::vector<std::string> get() {
      std::lock_guard lock(mutex);
      return seen;
    }
  };

  static core::runtime::Task<void> fake_signal(std::shared_ptr<Signals> signals, std::string url,
                                               core::runtime::Receiver<core::proto::SignalOut> out,
                                               core::runtime::StopCellPtr stop) {
    auto waker = core::runtime::make_waker(co_await core::asio::this_coro::executor);
    out.attach(waker);
    stop->attach(waker);
    while (!stop->is_set()) {
      while (out.try_recv()) {
      }
      co_await waker->wait();
    }
    signals->add("stop " + url);
  }

  HostRestart() {
    hosts_->make = [s = signals_] {
      core::host::HostHooks hooks;
      hooks.make_platform = [] { return std::make_shared<test::MemoryPlatform>(); };
      hooks.spawn_session = [](core::session::SessionParams) {
        return core::runtime::make_queue<core::session::SessionCmd>().first;
      };
      hooks.spawn_signal = [s](core::runtime::Executor ex, core::signal::SignalConfig config,
                               core::runtime::Receiver<core::proto::SignalOut> out,
                               core::runtime::Sender<core::signal::SignalEvent>,
                               core::runtime::StopCellPtr stop) {
        s->add("start " + config.url);
        return core::runtime::spawn(ex, fake_signal(s, config.url, std::move(out), std::move(stop)), "fake");
      };
      return hooks;
    };
  }

  // Runs the application's loop until `done` holds, at most five seconds.
  template <class F>
  bool run_until(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  core::asio::io_context io_;
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  // The real start with the test's hooks.
  struct Hosts : CoreHosts {
    std::function<core::host::HostHooks()> make;
    core::host::HostHooks hooks() override { return make(); }
  };
  std::shared_ptr<Hosts> hosts_ = std::make_shared<Hosts>();
  AppHandle app_ = std::make_shared<App>(ports());

  AppPorts ports() {
    config::Config cfg;
    cfg.device_key = std::string(64, 'a');
    cfg.signal_url = "ws://127.0.0.1:1/a";
    auto p = test::fake_ports(io_.get_executor(), nullptr, nullptr, std::make_shared<AppState>("/tmp", nullptr, cfg));
    p.hosts = hosts_;
    return p;
  }
};

TEST_F(HostRestart, ARestartStartsTheNewHostThenEndsTheOldOne) {
  AppState& st = *app_->state;
  start_core_host(app_);
  ASSERT_TRUE(run_until([&] { return signals_->get().size() == 1; }));
  st.status.set(Online{"123456789", std::nullopt});

  st.config.with([](auto& c) { c.signal_url = "ws://127.0.0.1:2/b"; });
  start_core_host(app_);
  ASSERT_TRUE(run_until([&] { return signals_->get().size() == 3; }));
  EXPECT_EQ(signals_->get(), (std::vector<std::string>{
                                 "start ws://127.0.0.1:1/a", "start ws://127.0.0.1:2/b", "stop ws://127.0.0.1:1/a"}));
  EXPECT_EQ(st.status.get(), SignalStatus(Connecting{}));
  EXPECT_EQ(st.signal_url.get(), "ws://127.0.0.1:2/b");

  // The application's exit: the running host ends too, and its pump with it.
  st.shutdown_host();
  ASSERT_TRUE(run_until([&] { return signals_->get().size() == 4 && app_->pumps() == 0; }));
  EXPECT_EQ(signals_->get().back(), "stop ws://127.0.0.1:2/b");
}

// Host starts against hosts that only record what they were given, with a
// probe of the primary server that answers only when the test lets it: what
// happens to requests and changes of the settings while a start waits.
class HostStarts : public testing::Test {
 protected:
  struct StartedHost {
    core::host::HostConfig config;
    core::runtime::Receiver<core::host::HostCmd> commands;
    core::runtime::Sender<core::host::HostEvent> events;  // kept: the pump runs on
    bool key_existed = false;
  };
  // The probes: each one waits until `open`.
  struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> urls;
    bool open = false;
  };

  ~HostStarts() override { open_probe(); }

  AppState& st() { return *app_->state; }
  size_t probes() {
    std::lock_guard lock(probe_->mutex);
    return probe_->urls.size();
  }
  void open_probe() {
    std::lock_guard lock(probe_->mutex);
    probe_->open = true;
    probe_->changed.notify_all();
  }
  // Runs the application's loop until `done` holds; the limit only stops a hang.
  template <class F>
  bool run_until(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool idle() { return !st().host_starts.get().running; }
  // A settings change as the settings page makes it (restarting the host
  // when the change needs it).
  void patch(config::ConfigPatch p) {
    ASSERT_TRUE(config::set_config(st(), p, [this] { start_core_host(app_); }, false));
  }
  static std::vector<core::host::HostCmd> drain(core::runtime::Receiver<core::host::HostCmd>& rx) {
    std::vector<core::host::HostCmd> out;
    while (auto c = rx.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  test::TempDir dir_;
  core::asio::io_context io_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::vector<StartedHost> hosts_;  // touched on the loop's thread only
  // A probe that waits until the test opens it, and starts recorded.
  struct Hosts : CoreHosts {
    HostStarts* test;
    explicit Hosts(HostStarts* t) : test(t) {}
    bool reachable(std::string_view url) override {
      auto p = test->probe_;
      std::unique_lock lock(p->mutex);
      p->urls.emplace_back(url);
      p->changed.notify_all();
      p->changed.wait(lock, [&] { return p->open; });
      return true;
    }
    core::host::HostHandle start(core::runtime::Executor, core::host::HostConfig config,
                                 core::runtime::Sender<core::host::HostEvent> events, core::host::HostHooks) override {
      auto [tx, rx] = core::runtime::make_queue<core::host::HostCmd>();
      test->hosts_.push_back({std::move(config), std::move(rx), std::move(events),
                              std::filesystem::exists(test->dir_ / "identity.key")});
      return core::host::HostHandle(std::move(tx));
    }
  };
  AppHandle app_ = std::make_shared<App>(ports());

  AppPorts ports() {
    auto trust = std::make_shared<trust::Trust>(dir_ / "identity.json", dir_.path());
    config::Config cfg;
    cfg.device_key = std::string(64, 'a');
    cfg.name = "Desk";
    cfg.signal_url = std::string(kPrimarySignalUrl);
    auto p = test::fake_ports(io_.get_executor(), nullptr, nullptr, std::make_shared<AppState>(dir_.path(), trust, cfg));
    p.hosts = std::make_shared<Hosts>(this);
    return p;
  }
};

TEST_F(HostStarts, RequestsDuringTheProbeAreServedByOneHostWithTheNewestSettings) {
  start_core_host(app_);
  ASSERT_TRUE(run_until([&] { return probes() == 1; }));
  // While the first start waits for the server: two renames, a password and
  // an own-device switch, as the pages make them.
  patch({.name = "Office"});
  ASSERT_TRUE(config::set_password(st(), std::string("hunter22"),
                                   [](std::string_view pw) { return "$fake$" + std::string(pw); }));
  patch({.allow_own_devices = true});
  patch({.name = "Office 2"});
  EXPECT_TRUE(hosts_.empty());
  open_probe();
  ASSERT_TRUE(run_until([&] {
    return idle() && std::any_of(hosts_.begin(), hosts_.end(), [](auto& h) { return h.config.name == "Office 2"; });
  }));

  EXPECT_EQ(hosts_.size(), 1u) << "one host for every request made while a start ran";
  EXPECT_EQ(probes(), 1u);
  auto& host = hosts_.back();
  EXPECT_EQ(host.config.name, "Office 2");
  EXPECT_EQ(host.config.signal_url, kPrimarySignalUrl);
  EXPECT_EQ(host.config.unattended_password_hash, "$fake$hunter22");
  // The key was made before the host started, so no host ever creates it.
  EXPECT_TRUE(host.key_existed);
  std::optional<bool> own_devices;
  for (auto& c : drain(host.commands)) {
    if (auto* s = std::get_if<core::host::cmd::SetAllowOwnDevices>(&c)) own_devices = s->on;
  }
  EXPECT_EQ(own_devices, true);
  EXPECT_TRUE(st().host.get().has_value());
  EXPECT_EQ(st().status.get(), SignalStatus(Connecting{}));
}

TEST_F(HostStarts, AServerChangedDuringTheProbeIsUsedAndAStartAfterwardsReplacesTheHost) {
  start_core_host(app_);
  ASSERT_TRUE(run_until([&] { return probes() == 1; }));
  patch({.signal_url = "ws://127.0.0.1:9/own"});
  open_probe();
  ASSERT_TRUE(run_until([&] { return idle(); }));
  ASSERT_EQ(hosts_.size(), 1u);
  EXPECT_EQ(hosts_[0].config.signal_url, "ws://127.0.0.1:9/own");
  EXPECT_EQ(st().signal_url.get(), "ws://127.0.0.1:9/own");

  // A later change starts one more host; the first is told to stop only
  // once the new one is in place.
  patch({.name = "Renamed"});
  ASSERT_TRUE(run_until([&] { return idle() && hosts_.size() == 2; }));
  EXPECT_EQ(hosts_[1].config.name, "Renamed");
  const auto first = drain(hosts_[0].commands);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(std::holds_alternative<core::host::cmd::Shutdown>(first.back()));
  for (const auto& c : drain(hosts_[1].commands)) EXPECT_FALSE(std::holds_alternative<core::host::cmd::Shutdown>(c));
}

}  // namespace
}  // namespace vxr::app
