#include "host_start/host_start.h"

#include "app/state.h"
#include "app/tests/fake_windows.h"
#include "log_capture.h"
#include "memory_platform.h"

#include <gtest/gtest.h>

#include <chrono>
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
    config::Config cfg;
    cfg.device_key = std::string(64, 'a');
    cfg.signal_url = "ws://127.0.0.1:1/a";
    app_->manage(std::make_shared<AppState>("/tmp", nullptr, cfg));
    app_->host_hooks = [s = signals_] {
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
  AppHandle app_ = std::make_shared<App>(io_.get_executor(),
                                         std::make_shared<core::runtime::BlockingPool>(1),
                                         std::make_shared<test::FakeWindows>());
};

TEST_F(HostRestart, ARestartStartsTheNewHostThenEndsTheOldOne) {
  AppState& st = *app_->state();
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
  ASSERT_TRUE(run_until([&] { return signals_->get().size() == 4 && app_->pumps.load() == 0; }));
  EXPECT_EQ(signals_->get().back(), "stop ws://127.0.0.1:2/b");
}

}  // namespace
}  // namespace vxr::app
