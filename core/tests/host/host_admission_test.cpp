/*
 * Drives a host through the shared harness and checks whether an arriving session is let in, put
 * to the user or refused. A test arranges state with commands, announces a session with incoming
 * and lets its viewer speak with hello; connect takes a session through both. The results are read
 * from three places: events for the application, commands queued for the session and byes for the
 * server. Reading events or byes empties them, so tests drain them before the step they judge,
 * while a session's command list stays until it is cleared. Time comes from the harness clock and
 * moves only when a test advances it.
 */
#include "host/state.h"

#include "host/host.h"
#include "host_harness.h"
#include "log_capture.h"
#include "crypto.h"
#include "pake.h"

#include <gtest/gtest.h>

#include <functional>

namespace vxr::core::host {
namespace {

using namespace std::chrono_literals;
using test::HostHarness;
namespace sc = session::cmd;
namespace sn = session::note;

using test::kAll;
using test::kAttended;
using test::stored_hash;

// The viewer's half of the exchange for the offer the session got.
sn::PakeReply viewer_reply(HostHarness& h, const std::string& session,
                           const std::string& password) {
  // Works only after a hello that asked for the password exchange while a password hash was set;
  // otherwise there is no offer to answer.
  auto offer = h.pake_offer(session);
  EXPECT_TRUE(offer);
  // The session id goes into the computation beside the password, so a reply is made for one
  // session and not reusable as a constant.
  auto reply =
      crypto::pake::ViewerPake::respond(password, *offer, session, "sha-256 AA", "sha-256 BB");
  EXPECT_TRUE(reply) << reply.error();
  return {session, reply->second.at("msg").get<std::string>(),
          reply->second.at("confirm").get<std::string>()};
}

// Neither value is computed from an offer, so the reply cannot prove a password. While an exchange
// is pending the host takes such a reply for a wrong password; with none pending it has no effect.
sn::PakeReply wrong_reply(const std::string& session) { return {session, "AAAA", "BBBB"}; }

// Picks by session id because an arranged earlier session may have events of its own in the same
// list. An empty result means the session was not admitted, whether it was asked about or refused.
std::optional<event::SessionStarted> started(const std::vector<HostEvent>& events,
                                             const std::string& session) {
  for (auto& s : HostHarness::of<event::SessionStarted>(events)) {
    if (s.session == session) return s;
  }
  return std::nullopt;
}

// Joins id and reason, as in "s0:replaced", so that one comparison checks who ended, why and in
// which order.
std::vector<std::string> ended(const std::vector<HostEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : HostHarness::of<event::SessionEnded>(events)) {
    out.push_back(e.session + ":" + e.reason);
  }
  return out;
}

// An attended session s0 of viewer 111 with key K1, then ended by its bye.
void earlier_session_left(HostHarness& h) {
  h.connect("s0", "111", "K1");
  h.command(cmd::Accept{"s0", kAttended});
  // The end has to come from the viewer: its bye leaves a reconnect grant for 111, while the
  // user's End would leave none and the grace rows below would be asked about.
  h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Bye{"s0", ""}});
}

// A row with an access kind must be admitted at its hello with exactly that kind and those
// permissions. A row without one must lead to a single question to the user and leave the session
// in Asked.
TEST(HostAdmission, EachPathInOrder) {
  struct Case {
    std::string name;
    std::function<void(HostHarness&)> arrange;  // before "s1" of viewer 111 says hello
    std::string extra;                          // members of its "incoming"
    std::optional<std::string> key;
    // Whether the hello asks for the password exchange.
    bool pake = false;
    std::optional<std::string> access;  // none: the user is asked
    // Compared only when access is set.
    proto::Perm perm{};
  };
  const std::string invite_noaccept =
      R"("via_invite":{"invite_id":"inv1","perm":{"input":true,"clipboard":true,"audio":true},"require_accept":false})";
  // Leaves out require_accept, which must count as asking for acceptance, even though the host's
  // own copy of the invitation does not demand it.
  const std::string invite_omitted =
      R"("via_invite":{"invite_id":"inv1","perm":{"input":true,"clipboard":true,"audio":true}})";
  // After the permissions come the session limit, the expiry time and require_accept. The id has
  // to match the one in via_invite, or the host treats the invitation as not its own and asks.
  auto local_invite = [](HostHarness& h) {
    h.command(cmd::AddInvite{LocalInvite{"inv1", kAll, std::nullopt, std::nullopt, false}});
  };
  // The switch is off on a new host, as the row "own device switch off" relies on.
  auto own_on = [](HostHarness& h) { h.command(cmd::SetAllowOwnDevices{true}); };
  auto password = [](HostHarness& h) { h.command(cmd::SetUnattendedPasswordHash{stored_hash()}); };
  // The computer is remembered together with its key K1; the row that comes back with K9 is
  // therefore asked about.
  auto remembered = [](HostHarness& h) {
    h.connect("s0", "111", "K1");
    h.command(cmd::AcceptAndRemember{"s0", kAll});
    h.command(cmd::End{"s0"});  // End leaves no grant: the admission below is by the store
  };

  // Positional: files is the third value and stays off because the invitation's JSON does not name
  // it, although the local copy allows everything.
  const proto::Perm invited{true, true, false, false, true, false, false, false};
  proto::Perm own = kAll;
  own.files_from_host = false;  // own-device files switch off
  // Remembered with kAll, yet admitted later without files_from_host: that right does not come
  // back by itself.
  proto::Perm trusted = kAll;
  trusted.files_from_host = false;

  // Rows where two paths fit fix the order between them: an invitation is weighed before the
  // own-device rule, and the own-device rule before the password. A password asked for while none
  // is set ends in a question, not a refusal.
  const Case cases[] = {
      {"invitation", local_invite, invite_noaccept, "K1", false, "invite", invited},
      {"invitation decides even for an own device",
       [&](HostHarness& h) {
         // Both paths are open here. The invitation must win, which shows in the narrower set
         // "invited" instead of "own".
         local_invite(h);
         own_on(h);
       },
       invite_noaccept + R"(,"same_account":true)", "K1", false, "invite", invited},
      {"server invitation omitting require_accept", local_invite, invite_omitted, "K1", false,
       std::nullopt},
      {"invitation this host never issued", nullptr, invite_noaccept, "K1", false, std::nullopt},
      {"own device", own_on, R"("same_account":true)", "K1", false, "own_device", own},
      {"own device before password",
       [&](HostHarness& h) {
         // With the switch on and a hash set, the hello also asks for the exchange; the session
         // must start at once, without waiting for a password reply.
         own_on(h);
         password(h);
       },
       R"("same_account":true)", "K1", true, "own_device", own},
      {"own device switch off", nullptr, R"("same_account":true)", "K1", false, std::nullopt},
      {"own device changed alias", own_on, R"("same_account":true,"alias_changed_recently":true)",
       "K1", false, std::nullopt},
      {"grace reconnect", earlier_session_left, "", "K1", false, "reconnect", kAttended},
      {"grace with another key", earlier_session_left, "", "K2", false, std::nullopt},
      {"grace without a key", earlier_session_left, "", std::nullopt, false, std::nullopt},
      {"grace but id restored", earlier_session_left, R"("id_restored":true)", "K1", false,
       std::nullopt},
      {"live reconnect",
       [](HostHarness& h) {
         // s0 is still running when s1 arrives, so the same viewer with the same key takes over
         // the permissions of the live session, not those of a grant left behind.
         h.connect("s0", "111", "K1");
         h.command(cmd::Accept{"s0", kAttended});
       },
       "", "K1", false, "reconnect", kAttended},
      {"remembered computer", remembered, "", "K1", false, "trusted", trusted},
      {"remembered computer, other key", remembered, "", "K9", false, std::nullopt},
      {"password offered, none set", nullptr, "", "K1", true, std::nullopt},
      {"ask the user", nullptr, "", "K1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, since grants, remembered computers and switches would otherwise
    // carry over into the next.
    HostHarness h;
    if (c.arrange) c.arrange(h);
    // Discards what the arrangement caused, such as the question about s0, which would spoil the
    // count of requests below.
    h.events();
    h.incoming("s1", "111", c.extra);
    h.hello("s1", c.key, c.pake);
    const auto events = h.events();
    auto s = started(events, "s1");
    if (c.access) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->access, *c.access);
      EXPECT_EQ(s->perm, c.perm);
      auto auth = HostHarness::of<sc::Authorized>(h.cmds("s1"));
      // The session must be told once, and with the same permissions the application was told.
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_EQ(auth[0].perm, c.perm);
    } else {
      EXPECT_FALSE(s);
      EXPECT_EQ(HostHarness::of<event::IncomingRequest>(events).size(), 1u);
      EXPECT_EQ(HostHarness::of<sc::NeedsApproval>(h.cmds("s1")).size(), 1u);
      EXPECT_EQ(h.host->sessions().at("s1").state, EntryState::Asked);
    }
  }
}

TEST(HostAdmission, UnattendedPasswordAdmitsWithoutAsking) {
  HostHarness h;
  // Must precede the hello, because that is when the host decides whether it can make an offer.
  h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
  h.incoming("s1", "111");
  h.hello("s1", "K1", true);
  ASSERT_TRUE(h.pake_offer("s1"));
  EXPECT_TRUE(h.events().empty());  // nothing decided before the reply
  h.note(viewer_reply(h, "s1", "sekret"));
  auto events = h.events();
  auto s = started(events, "s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->access, "unattended");
  // The password carries a fixed set of rights: files and audio, for example, stay off.
  EXPECT_EQ(s->perm, (proto::Perm{.input = true, .clipboard = true, .diag = true, .recording = true}));
  // The host confirms its own half to the viewer only after the viewer's reply has held.
  EXPECT_EQ(HostHarness::of<sc::PakeConfirm>(h.cmds("s1")).size(), 1u);
  EXPECT_TRUE(HostHarness::of<event::IncomingRequest>(events).empty());
  // A second reply finds no pending exchange.
  h.note(wrong_reply("s1"));
  EXPECT_TRUE(h.events().empty());
  // The late wrong reply must not count towards a lockout either.
  EXPECT_TRUE(h.host->unattended().failures().empty());
}

// The application hears "replaced" for s0, while the server is told a plain "closed" once s0's
// task has ended.
TEST(HostAdmission, LiveReconnectReplacesTheOlderSession) {
  HostHarness h;
  h.connect("s0", "111", "K1");
  h.command(cmd::Accept{"s0", kAttended});
  h.events();
  h.connect("s1", "111", "K1");
  auto events = h.events();
  EXPECT_EQ(ended(events), std::vector<std::string>{"s0:replaced"});
  h.note(sn::Ended{"s0"});  // its bye waits for the session's own end
  EXPECT_EQ(h.byes(), std::vector<std::string>{"s0:closed"});
  ASSERT_TRUE(started(events, "s1"));
  EXPECT_EQ(HostHarness::of<sc::Event>(h.cmds("s1")).at(0).name, "reconnect");
}

TEST(HostAdmission, GraceBoundary) {
  struct Case {
    std::chrono::nanoseconds after;
    bool admitted;
  };
  // The limit is inclusive: at exactly 120 s after the bye the viewer is still let back in, one
  // millisecond later the user is asked.
  const Case cases[] = {{120'000ms, true}, {120'001ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    HostHarness h;
    earlier_session_left(h);
    // Moves the clock alone, without the host's periodic work that the harness's own advance sets
    // off, so it is the age of the grant at the hello that counts.
    h.clock->advance(c.after);
    h.events();
    h.connect("s1", "111", "K1");
    EXPECT_EQ(started(h.events(), "s1").has_value(), c.admitted);
  }
}

TEST(HostAdmission, PruningKeepsExactly120Seconds) {
  HostHarness h;
  earlier_session_left(h);
  // Pruning has to use the same limit as admission. If it dropped the grant any earlier, the
  // reconnect at exactly 120 s would find nothing.
  h.advance(120'000ms);
  EXPECT_TRUE(h.host->grants().contains("111"));
  h.advance(1ms);
  EXPECT_FALSE(h.host->grants().contains("111"));
}

TEST(HostAdmission, KeyChangedWithinSevenDaysMarksTheViewer) {
  struct Case {
    int64_t changed_ago;
    bool changed;
  };
  // Seven days are 7 * 86400 = 604800 s. A change exactly that old no longer marks the viewer, one
  // a second younger does, and so does a time 50 s ahead of the host's clock.
  const Case cases[] = {{604800, false}, {604799, true}, {-50, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed_ago);
    HostHarness h;
    const int64_t at = h.clock->unix_secs() - c.changed_ago;
    h.incoming("s1", "111", R"("from_pub_changed_at":)" + std::to_string(at));
    // Read without a hello: the mark is set when the request arrives.
    EXPECT_EQ(h.host->sessions().at("s1").changed, c.changed);
  }
}

TEST(HostAdmission, IncomingStartsOneSessionWithIceServers) {
  HostHarness h;
  // The relay data arrives with the registration and is used for sessions that start later, so
  // this has to come before incoming.
  h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Registered{
      "999", proto::TurnInfo{{"turn:t.example"}, "u", "p", 60}, "me"}});
  EXPECT_EQ(HostHarness::of<event::Registered>(h.events()).at(0), (event::Registered{"999", "me"}));
  h.incoming("s1", "111", R"("from_pub":"PUB")");
  EXPECT_EQ(h.host->sessions().at("s1").from_id, "111");
  const auto& p = h.params("s1");
  EXPECT_EQ(p.peer, "111");
  EXPECT_EQ(p.viewer_key, "PUB");
  // The relay from the registration comes first, then a STUN server which the registration did not
  // name and which has no credentials.
  const std::vector<session::IceServer> want{{{"turn:t.example"}, "u", "p"},
                                             {{"stun:stun.example:3478"}, "", ""}};
  EXPECT_EQ(p.ice_servers, want);
}

// A restarted server numbers its sessions afresh, so a second viewer's
// request may carry the id of a session of ours: it is refused at once (the
// newcomer hears "rejected"), never merged, and from then on nothing that
// names the id reaches the session that holds it, whatever its state; that
// session goes on and ends without a bye under the id. Once its task is
// over, the id may be taken again.
TEST(HostAdmission, ARequestUnderAnIdInUseIsRefusedAndCutsTheIdOff) {
  struct Case {
    const char* name;
    std::function<void(HostHarness&)> first;
    // The state the first session must still be in after everything the newcomer sent.
    EntryState state;
    const char* ended;  // the first session's end when its user rejects it
  };
  const Case cases[] = {
      {"waiting for its hello", [](HostHarness& h) { h.incoming("s1", "111"); },
       EntryState::Undecided, "s1:rejected"},
      {"asked", [](HostHarness& h) { h.connect("s1", "111", "K1"); }, EntryState::Asked,
       "s1:rejected"},
      {"admitted",
       [](HostHarness& h) {
         h.connect("s1", "111", "K1");
         h.command(cmd::Accept{"s1", kAttended});
       },
       EntryState::Active, "s1:rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    c.first(h);
    (void)h.events();
    (void)h.byes();
    // Connecting leaves commands behind, NeedsApproval for one; the check below needs an empty
    // list to show that nothing was forwarded.
    h.cmds("s1").clear();
    test::clear_log();

    h.incoming("s1", "222");
    EXPECT_EQ(h.byes(), std::vector<std::string>{"s1:rejected"});
    EXPECT_TRUE(test::logged("sesja s1 (222): odmowa - session_in_use"));
    EXPECT_TRUE(h.events().empty());  // the application never hears of the newcomer
    // What the newcomer says under the id: its offer, its Disconnect.
    h.host->on_signal(
        signal::SignalEvent{signal::SignalEvent::Signal{"s1", json::Value{{"sdp", 1}}}});
    // On an id held by one viewer alone, this bye would end the session with reason "closed".
    h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Bye{"s1", "closed"}});
    EXPECT_TRUE(h.cmds("s1").empty());
    EXPECT_TRUE(h.events().empty());
    ASSERT_TRUE(h.host->sessions().contains("s1"));
    EXPECT_EQ(h.host->sessions().at("s1").from_id, "111");
    EXPECT_EQ(h.host->sessions().at("s1").state, c.state);
    h.incoming("s1", "333");
    EXPECT_EQ(h.byes(), std::vector<std::string>{"s1:rejected"});

    // The first session ends by its user: no bye goes out under the id.
    h.command(cmd::Reject{"s1"});
    EXPECT_EQ(ended(h.events()), std::vector<std::string>{c.ended});
    const auto& told = h.cmds("s1");
    // Which of the two it gets depends on how far it had come: a session waiting for the user's
    // answer is denied, an active one is closed.
    EXPECT_TRUE(!HostHarness::of<sc::Close>(told).empty() || !HostHarness::of<sc::Denied>(told).empty());
    h.note(sn::Summary{"s1", json::Value::object()});
    h.settle();
    EXPECT_TRUE(h.byes().empty());
    // Still finishing: the id stays in use.
    h.incoming("s1", "444");
    EXPECT_EQ(h.byes(), std::vector<std::string>{"s1:rejected"});
    // The id is refused although the session has left the table: what counts is whether its task
    // is still running.
    EXPECT_FALSE(h.host->sessions().contains("s1"));
    // This note would release a bye that was still being held back, so the empty list after it
    // shows there is none. It also frees the id for viewer 555.
    h.note(sn::Ended{"s1"});
    EXPECT_TRUE(h.byes().empty());
    h.incoming("s1", "555");
    ASSERT_TRUE(h.host->sessions().contains("s1"));
    EXPECT_EQ(h.host->sessions().at("s1").from_id, "555");
    EXPECT_TRUE(h.byes().empty());
  }
}

TEST(HostAdmission, SignalsReachTheirSessionOnly) {
  HostHarness h;
  h.incoming("s1", "111");
  // Forwarded although the viewer has not said hello yet; signalling does not wait for admission.
  h.host->on_signal(
      signal::SignalEvent{signal::SignalEvent::Signal{"s1", json::Value{{"sdp", 1}}}});
  h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Signal{"nope", json::Value{}}});
  h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Bye{"nope", ""}});
  auto got = HostHarness::of<sc::Signal>(h.cmds("s1"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (json::Value{{"sdp", 1}}));
  EXPECT_TRUE(h.events().empty());
  // An error from the server is only logged; it ends no session.
  h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Error{"E1", "bad"}});
  EXPECT_TRUE(test::logged("sygnalizacja: blad E1: bad"));
}

TEST(HostAdmission, VersionAnnouncements) {
  struct Case {
    std::string version;
    bool accepted;
  };
  // Digits, letters, dots, a hyphen and a plus pass; a leading v, a blank and a non-ASCII letter
  // do not. The two long rows set the limit: 32 characters are accepted, 33 are not.
  const Case cases[] = {{"1.2.3", true},
                        {"2.0.0-rc.1+build5", true},
                        {"v1.2", false},
                        {std::string(33, '1'), false},
                        {std::string(32, '1'), true},
                        {"1.2 beta", false},
                        {"", false},
                        {"1.\xc4\x85", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    HostHarness h;
    // The log is shared by all rows, so a warning left from a refused version would show up in the
    // next accepted one.
    test::clear_log();
    h.host->on_signal(signal::SignalEvent{signal::SignalEvent::UpdateAvailable{c.version}});
    auto ups = HostHarness::of<event::UpdateAvailable>(h.events());
    EXPECT_EQ(ups.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(test::logged("sygnalizacja: update_available z niepoprawna wersja - pomijam"),
              !c.accepted);
  }
}

// The server's description and the host's own record are combined so that the stricter side wins:
// the smaller limit, the rights both give, and acceptance if either asks for it.
TEST(HostAdmission, InvitationMerge) {
  struct Case {
    std::string name;
    std::optional<LocalInvite> local;
    std::string server;  // the via_invite object
    bool require_accept;
    std::optional<uint64_t> limit;
    // Empty where the server's object names no permissions: rights it leaves out count as not
    // given, even with kAll on the local side.
    proto::InvitePerm perm;
  };
  // Must equal the time the harness clock starts at, which the loop asserts; the expiry rows
  // depend on it to the second.
  const uint64_t now = 1'700'000'000;
  // Limits of 600 and 300 give 300, while a limit of 0 is treated as absent. An invitation is
  // expired from the very second of its expiry time: now already asks for acceptance, now + 1 does
  // not.
  const Case cases[] = {
      {"limits: smaller of both",
       LocalInvite{"i", kAll, 600, std::nullopt, false},
       R"({"invite_id":"i","perm":{"input":true},"session_limit_secs":300,"require_accept":false})",
       false,
       300,
       {true, false, false, false}},
      {"limit 0 counts as none",
       LocalInvite{"i", kAll, 0, std::nullopt, false},
       R"({"invite_id":"i","session_limit_secs":0,"require_accept":false})",
       false,
       std::nullopt,
       {}},
      {"only the local limit",
       LocalInvite{"i", kAll, 600, std::nullopt, false},
       R"({"invite_id":"i","require_accept":false})",
       false,
       600,
       {}},
      {"local permissions narrow the server's",
       LocalInvite{"i", proto::Perm{.input = true},
                   std::nullopt, std::nullopt, false},
       R"({"invite_id":"i","perm":{"input":true,"clipboard":true,"files":true,"audio":true},"require_accept":false})",
       false,
       std::nullopt,
       {true, false, false, false}},
      {"local asks for acceptance",
       LocalInvite{"i", kAll, std::nullopt, std::nullopt, true},
       R"({"invite_id":"i","require_accept":false})",
       true,
       std::nullopt,
       {}},
      {"expired local invitation",
       LocalInvite{"i", kAll, std::nullopt, now, false},
       R"({"invite_id":"i","require_accept":false})",
       true,
       std::nullopt,
       {}},
      {"not yet expired",
       LocalInvite{"i", kAll, std::nullopt, now + 1, false},
       R"({"invite_id":"i","require_accept":false})",
       false,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    ASSERT_EQ(h.clock->unix_secs(), static_cast<int64_t>(now));
    if (c.local) h.command(cmd::AddInvite{*c.local});
    h.incoming("s1", "111", R"("via_invite":)" + c.server);
    // The merge is done when the request arrives, so it can be read before any hello.
    const auto& inv = h.host->sessions().at("s1").invite;
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->require_accept, c.require_accept);
    EXPECT_EQ(inv->session_limit_secs, c.limit);
    EXPECT_EQ(inv->perm, c.perm);
  }
}

TEST(HostAdmission, ForeignInvitationWarnsOnlyWhenItClaimedNoAcceptance) {
  HostHarness h;
  test::clear_log();
  // The server claims that no acceptance is needed, but this host has no such invitation. It
  // overrides the claim and says so in the log; the second request makes no claim, so there is
  // nothing to warn about.
  h.incoming("s1", "111", R"("via_invite":{"invite_id":"x","require_accept":false})");
  EXPECT_TRUE(test::logged("zaproszenie x bez zgody, ale nie z tego hosta - pytam"));
  test::clear_log();
  h.incoming("s2", "111", R"("via_invite":{"invite_id":"x"})");
  EXPECT_FALSE(test::logged_containing("bez zgody"));
}

TEST(HostAdmission, RememberedWithChangedKeyIsAskedAndMarked) {
  HostHarness h;
  h.command(cmd::SetAllowOwnDevices{false});
  h.connect("s0", "111", "K1");
  h.command(cmd::AcceptAndRemember{"s0", kAll});
  h.command(cmd::End{"s0"});
  h.events();
  // A hello without a key does not match the remembered K1, so the viewer is asked about instead
  // of being let in as trusted.
  h.connect("s1", "111", std::nullopt);
  auto req = HostHarness::of<event::IncomingRequest>(h.events());
  ASSERT_EQ(req.size(), 1u);
  // The request itself reported no change of alias; the host raises the flag because the key
  // differs.
  EXPECT_TRUE(req[0].alias_changed_recently);
}

TEST(HostAdmission, SameAccountWithSwitchOffIsAskedWithItsReason) {
  struct Case {
    bool allow;
    bool changed;
    std::optional<std::string> reason;
  };
  // If the switch is off, that is the reason given, even when the identity changed too.
  // "trust_blocked" appears only where the switch alone would have let the viewer in.
  const Case cases[] = {{false, false, "own_devices_off"},
                        {true, true, "trust_blocked"},
                        {false, true, "own_devices_off"}};
  for (const auto& c : cases) {
    HostHarness h;
    h.command(cmd::SetAllowOwnDevices{c.allow});
    test::clear_log();
    std::string extra = R"("same_account":true)";
    if (c.changed) extra += R"(,"id_restored":true)";
    h.connect("s1", "111", "K1", extra);
    EXPECT_TRUE(test::logged(
        "sesja s1 (111): to samo konto, ale dostep bez hasla wylaczony albo alias/ID zmienione"));
    auto wait = HostHarness::of<sc::NeedsApproval>(h.cmds("s1"));
    ASSERT_EQ(wait.size(), 1u);
    EXPECT_EQ(wait[0].reason, c.reason);
  }
}

TEST(HostAdmission, HelloForAnAskedSessionOnlyUpdatesItsKey) {
  HostHarness h;
  h.connect("s1", "111", "K1");
  h.events();
  // A second hello must not put a second question to the user; the newer key simply takes the
  // place of the first.
  h.hello("s1", "K2");
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.host->sessions().at("s1").key, "K2");
  EXPECT_EQ(h.host->sessions().at("s1").state, EntryState::Asked);
}

}  // namespace
}  // namespace vxr::core::host
