/*
 * Checks three decisions made when the host starts: which signalling address to use, whether an
 * address can be reached at all, and which local addresses are named for ICE. The first and the
 * last run over tables of cases on plain data, with a lambda standing for the network probe, so
 * their results don't depend on the machine.
 */
#include "host_start.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vxr::app {
namespace {

TEST(ChooseSignalUrl, FallsBackOnlyFromThePrimaryWhenOnlyTheFallbackAnswers) {
  // `probed` is the exact order of the probes. With both servers down both are tried and the
  // configured address stays; with the primary up the fallback is not asked.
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
    // Each case starts with an empty log, or the line of the second case would count for the
    // third.
    test::clear_log();
    auto chosen = choose_signal_url(c.configured, [&](std::string_view url) {
      probed.emplace_back(url);
      return url == "wss://remote.vexlin.example/ws" ? c.primary_up : c.fallback_up;
    });
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(probed, c.probed);
    // The fallback line must be logged exactly when the chosen address differs from the configured
    // one.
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
  // The first flag marks a loopback address, the second an interface that is up. An empty result
  // leaves the choice to the ICE stack.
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

}  // namespace
}  // namespace vxr::app
