// Requests the host turns away before any session starts: a desktop it
// cannot serve, sessions it cannot start (yet), too many pending requests.
#include "host/state.h"

#include "host/host.h"
#include "host_harness.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vxr::core::host {
namespace {

using namespace std::chrono_literals;
using test::HostHarness;
using test::kAttended;

std::vector<std::string> kinds(const std::vector<HostEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : HostHarness::of<event::PermissionMissing>(events)) out.push_back(e.kind);
  return out;
}

void bye_of_viewer(HostHarness& h, const std::string& session) {
  h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Bye{session, ""}});
}

TEST(HostAdmissionLimits, WaylandSessionsAreRecognised) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool wayland;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},    {"x11", nullptr, false},      {"x11", "", false},
      {"tty", nullptr, false},      {"wayland", nullptr, true},   {"wayland", "", true},
      {nullptr, "wayland-0", true}, {"x11", "wayland-1", true},   {"", "", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(unsupported_desktop(c.session_type, c.wayland_display),
              c.wayland ? std::optional<std::string>("wayland") : std::nullopt);
  }
}

TEST(HostAdmissionLimits, OnWaylandEveryViewerIsRefusedAtOnceAndTheUserIsTold) {
  HostHarness h;
  test::clear_log();
  h.host->prepare("wayland", {});
  EXPECT_TRUE(test::logged("pulpit wayland: przechwytywanie i sterowanie X11 nie obejmuja calego "
                           "ekranu - odmawiam wszystkim polaczeniom"));
  h.incoming("s1", "111");
  h.incoming("s2", "222", R"("same_account":true)");
  // No session, no peer, no deadline to wait for: the viewer hears it now.
  EXPECT_FALSE(h.spawned("s1"));
  EXPECT_FALSE(h.spawned("s2"));
  EXPECT_TRUE(h.host->sessions().empty());
  EXPECT_EQ(h.byes(), (std::vector<std::string>{"s1:rejected", "s2:rejected"}));
  EXPECT_TRUE(test::logged("sesja s1 (111): odmowa - wayland"));
  // The application never heard of these requests: no end to report.
  EXPECT_TRUE(h.events().empty());
  // What the main window shows, said on every tick.
  for (int i = 0; i < 2; ++i) {
    h.host->announce_blocker();
    EXPECT_EQ(kinds(h.events()), std::vector<std::string>{"wayland"});
  }
  // Later signalling for a refused request goes nowhere.
  h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Signal{"s1", json::Value{}}});
  bye_of_viewer(h, "s1");
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.byes().empty());
}

TEST(HostAdmissionLimits, ASpawnerThatCouldNotBeMadeIsTriedAgainAtTheNextRequest) {
  HostHarness h(false);
  int tries = 0;
  auto factory = [&]() -> std::expected<session::Spawner, std::string> {
    if (++tries <= 2) return std::unexpected(std::string("WebRTC: brak elementow GStreamera: nicesrc"));
    return h.fake_spawner();
  };
  test::clear_log();
  h.host->prepare(std::nullopt, factory);
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(test::logged("sesje nie moga wystartowac: WebRTC: brak elementow GStreamera: nicesrc "
                           "- ponowie przy nastepnym polaczeniu"));
  h.host->announce_blocker();
  EXPECT_EQ(kinds(h.events()), std::vector<std::string>{"webrtc"});

  // Still failing: refused at once instead of timing out 30 s later.
  h.incoming("s1", "111");
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(h.spawned("s1"));
  EXPECT_TRUE(h.host->sessions().empty());
  EXPECT_EQ(h.byes(), std::vector<std::string>{"s1:rejected"});
  EXPECT_TRUE(test::logged("sesja s1 (111): odmowa - webrtc"));
  h.advance(31s);
  EXPECT_TRUE(h.byes().empty());

  // Made now: this request is served, and the main window hears no more.
  h.incoming("s2", "111");
  EXPECT_EQ(tries, 3);
  EXPECT_TRUE(test::logged("sesje moga juz wystartowac"));
  ASSERT_TRUE(h.spawned("s2"));
  EXPECT_TRUE(h.byes().empty());
  h.events();
  h.host->announce_blocker();
  EXPECT_TRUE(h.events().empty());
  h.hello("s2", "K1");
  h.command(cmd::Accept{"s2", kAttended});
  EXPECT_EQ(h.host->sessions().at("s2").state, EntryState::Active);

  // Once made it stays: the factory is not asked again.
  h.incoming("s3", "222");
  EXPECT_EQ(tries, 3);
  EXPECT_TRUE(h.spawned("s3"));
}

TEST(HostAdmissionLimits, AHostWithItsOwnSpawnerNeverAsksTheFactory) {
  HostHarness h;
  int tries = 0;
  h.host->prepare(std::nullopt, [&]() -> std::expected<session::Spawner, std::string> {
    ++tries;
    return std::unexpected(std::string("unused"));
  });
  h.incoming("s1", "111");
  EXPECT_EQ(tries, 0);
  EXPECT_TRUE(h.spawned("s1"));
  h.host->announce_blocker();
  EXPECT_TRUE(h.events().empty());
}

TEST(HostAdmissionLimits, PendingRequestsAreCappedPerViewerAndOverall) {
  HostHarness h;
  // One viewer: its third pending request is refused, another viewer's is not.
  for (int i = 0; i < 3; ++i) h.incoming(fmt::format("a{}", i), "111");
  EXPECT_TRUE(h.spawned("a0"));
  EXPECT_TRUE(h.spawned("a1"));
  EXPECT_FALSE(h.spawned("a2"));
  EXPECT_EQ(h.byes(), std::vector<std::string>{"a2:rejected"});
  EXPECT_TRUE(test::logged("sesja a2 (111): odmowa - busy"));

  // Fill the host with other viewers, each at most at its own limit.
  for (size_t v = 0; h.host->sessions().size() < kPendingOverall; ++v) {
    h.incoming(fmt::format("b{}", v), fmt::format("{}", 200 + v));
  }
  EXPECT_TRUE(h.byes().empty());
  h.incoming("c0", "300");
  EXPECT_FALSE(h.spawned("c0"));
  EXPECT_EQ(h.byes(), std::vector<std::string>{"c0:rejected"});
  EXPECT_TRUE(h.events().empty()) << "a refused request never reached the application";

  // Every state before authorisation counts: asked, pre-accepted, undecided.
  h.hello("a0", "K1");
  ASSERT_EQ(h.host->sessions().at("a0").state, EntryState::Asked);
  h.command(cmd::Accept{"b0", kAttended});
  ASSERT_EQ(h.host->sessions().at("b0").state, EntryState::PreAccepted);
  h.incoming("c1", "300");
  EXPECT_FALSE(h.spawned("c1"));

  // An authorised session is no longer pending: its place is free.
  h.command(cmd::Accept{"a0", kAttended});
  ASSERT_EQ(h.host->sessions().at("a0").state, EntryState::Active);
  h.incoming("c2", "300");
  EXPECT_TRUE(h.spawned("c2"));
  h.incoming("c3", "301");
  EXPECT_FALSE(h.spawned("c3"));

  // So is the place of one that ended (the viewer left, its deadline passed).
  bye_of_viewer(h, "a1");
  h.incoming("a3", "111");
  h.incoming("a4", "111");
  EXPECT_TRUE(h.spawned("a3"));
  EXPECT_FALSE(h.spawned("a4")) << "full again";
  h.byes();
  h.advance(31s);
  for (int i = 0; i < 3; ++i) h.incoming(fmt::format("d{}", i), "400");
  EXPECT_TRUE(h.spawned("d0"));
  EXPECT_TRUE(h.spawned("d1"));
  EXPECT_FALSE(h.spawned("d2"));
}

}  // namespace
}  // namespace vxr::core::host
