/*
 * Follows sessions from the decision about them to their last trace, and checks the host's
 * commands and the limits on password guessing. One end is reported on three sides: an event for
 * the application, a Denied or Close command for the session, and a bye for the server that is
 * often held back. Leaving the session table is not the final step, as the id counts as running
 * until the session's Ended note. The unattended tests either call auth::Unattended with instants
 * of their own or go through the host, where offers still open also use up the allowance. Events
 * and byes are emptied by reading, command lists are not.
 */
#include "host/state.h"

#include "host/auth.h"
#include "host/host.h"
#include "crypto.h"
#include "host_harness.h"
#include "log_capture.h"
#include "pake.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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

// Uses the same "id:reason" form as the harness's list of byes, which makes the two easy to
// compare by eye.
std::vector<std::string> ended(const std::vector<HostEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : HostHarness::of<event::SessionEnded>(events))
    out.push_back(e.session + ":" + e.reason);
  return out;
}

// Derives the key from the viewer's id, so a later connect with "K-111" counts as viewer 111
// coming back with the same key.
void active(HostHarness& h, const std::string& session, const std::string& from_id) {
  h.connect(session, from_id, "K-" + from_id);
  h.command(cmd::Accept{session, kAttended});
}

// Needs a password hash to be set first; without one the hello makes no offer and the user is
// asked. The fixed reply fails the check, which ends the session with "bad_password" and counts
// one failure for from_id.
void wrong_password(HostHarness& h, const std::string& session, const std::string& from_id) {
  h.incoming(session, from_id);
  h.hello(session, "K", true);
  h.note(sn::PakeReply{session, "AAAA", "BBBB"});
}

// Each row ends s1 in its own way, then the loop checks what the server, the application and the
// viewer were told. In each row exactly one of denied and closed is set: a viewer turned away
// after its hello hears a refusal, in the other cases the session is just closed.
TEST(HostOutcomes, EachEndReason) {
  struct Case {
    std::string name;
    std::function<void(HostHarness&)> act;  // ends "s1" of viewer 111
    // Empty when the viewer said bye itself: the server passed that on and needs no answer.
    std::optional<std::string> bye;         // to the server
    std::string reason;                     // to the application
    std::optional<std::string> denied;      // "auth_denied" to the viewer
    bool closed;                            // SessionCmd::Close to the session
  };
  const Case cases[] = {
      {"viewer bye without reason",
       [](HostHarness& h) {
         active(h, "s1", "111");
         // An empty reason from the viewer is reported to the application as "closed".
         h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Bye{"s1", ""}});
       },
       std::nullopt, "closed", std::nullopt, true},
      {"viewer bye with reason",
       [](HostHarness& h) {
         active(h, "s1", "111");
         h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Bye{"s1", "gone"}});
       },
       std::nullopt, "gone", std::nullopt, true},
      {"wrong password",
       [](HostHarness& h) {
         h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
         wrong_password(h, "s1", "111");
       },
       "rejected", "bad_password", "bad_password", false},
      {"locked out",
       [](HostHarness& h) {
         h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
         // Three wrong passwords lock viewer 111 out, so the hello of s1 is refused without an
         // offer.
         for (int i = 0; i < 3; ++i) wrong_password(h, fmt::format("w{}", i), "111");
         // Clears the ends and byes of w0 to w2, so that only those of s1 are left to judge.
         h.events();
         h.byes();
         h.incoming("s1", "111");
         h.hello("s1", "K", true);
         EXPECT_FALSE(h.pake_offer("s1"));
       },
       "rejected", "locked", "locked", false},
      {"asked, no answer in 60 s",
       [](HostHarness& h) {
         h.connect("s1", "111", "K");
         // The 60 s run from the question to the user: one millisecond before they are over the
         // session must still be there.
         h.advance(59'999ms);
         EXPECT_TRUE(h.host->sessions().contains("s1"));
         h.advance(1ms);
       },
       "timeout", "timeout", "timeout", false},
      {"no hello in 30 s",
       [](HostHarness& h) {
         // This limit is shorter, 30 s, and runs from the request. The viewer has not spoken yet,
         // so it gets no refusal, only a closed session.
         h.incoming("s1", "111");
         h.advance(29'999ms);
         EXPECT_TRUE(h.host->sessions().contains("s1"));
         h.advance(1ms);
       },
       "timeout", "timeout", std::nullopt, true},
      {"pre-accepted, no hello in 30 s",
       [](HostHarness& h) {
         h.incoming("s1", "111");
         // The user's early acceptance does not stop the wait for the hello; the same 30 s apply.
         h.command(cmd::Accept{"s1", kAttended});
         h.advance(30s);
       },
       "timeout", "timeout", std::nullopt, true},
      {"user rejects a pending session",
       [](HostHarness& h) {
         h.connect("s1", "111", "K");
         // The user had not answered yet, so the viewer hears a refusal. The same command on an
         // active session closes it instead, while the bye reads "rejected" both times.
         h.command(cmd::Reject{"s1"});
       },
       "rejected", "rejected", "rejected", false},
      {"user rejects an active session",
       [](HostHarness& h) {
         active(h, "s1", "111");
         h.command(cmd::Reject{"s1"});
       },
       "rejected", "rejected", std::nullopt, true},
      {"user ends",
       [](HostHarness& h) {
         active(h, "s1", "111");
         h.command(cmd::End{"s1"});
       },
       "closed", "closed", std::nullopt, true},
      {"replaced",
       [](HostHarness& h) {
         active(h, "s1", "111");
         // The same viewer with the same key pushes out its older session. The application learns
         // the real reason; the server is told only "closed".
         h.connect("s2", "111", "K-111");
       },
       "closed", "replaced", std::nullopt, true},
      {"invitation limit",
       [](HostHarness& h) {
         h.command(cmd::AddInvite{LocalInvite{"i", kAll, 600, std::nullopt, false}});
         h.connect("s1", "111", "K", R"("via_invite":{"invite_id":"i","require_accept":false})");
         // The session starts at its hello, which needs no acceptance here, so the 600 s of the
         // local invitation are counted from that moment.
         h.advance(599'999ms);
         EXPECT_TRUE(h.host->sessions().contains("s1"));
         h.advance(1ms);
       },
       "closed", "invite_limit", std::nullopt, true},
      {"session failed",
       [](HostHarness& h) {
         active(h, "s1", "111");
         h.note(sn::Closed{"s1", "failed"});
       },
       "failed", "failed", std::nullopt, true},
      {"session closed itself",
       [](HostHarness& h) {
         active(h, "s1", "111");
         h.note(sn::Closed{"s1", "closed"});
       },
       "closed", "closed", std::nullopt, true},
      {"revoked",
       [](HostHarness& h) {
         h.connect("s1", "111", "K");
         h.command(cmd::AcceptAndRemember{"s1", kAll});
         // Revoking does more than forget the computer: the session it is running ends as well.
         h.command(cmd::RevokeTrusted{"111"});
       },
       "closed", "revoked", std::nullopt, true},
      {"shutdown",
       [](HostHarness& h) {
         active(h, "s1", "111");
         h.host->end_all();
       },
       "closed", "closed", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    c.act(h);
    // A refusal's bye waits for the session's last message to reach the viewer.
    std::vector<std::string> byes;
    // Adds up over several calls because reading empties the harness's list. Rows with other
    // sessions, such as w0 or s2, make the filter on s1 necessary.
    auto collect = [&] {
      h.settle();
      for (auto& b : h.byes()) {
        if (b.starts_with("s1:")) byes.push_back(b);
      }
    };
    collect();
    if (c.denied) {
      EXPECT_TRUE(byes.empty()) << "bye before the pause";
    }
    // An admitted session's bye follows its summary, with the same pause.
    h.note(sn::Summary{"s1", json::Value::object()});
    // 300 ms is the whole pause, both after a refusal and after a summary, so no bye may be
    // outstanding when collect runs again.
    h.clock->advance(300ms);
    collect();
    EXPECT_EQ(byes, c.bye ? std::vector<std::string>{"s1:" + *c.bye} : std::vector<std::string>{});
    auto ends = ended(h.events());
    // Counted rather than searched for, so a second report of the same end fails the row.
    EXPECT_EQ(std::count(ends.begin(), ends.end(), "s1:" + c.reason), 1);
    EXPECT_FALSE(h.host->sessions().contains("s1"));
    auto denied = HostHarness::of<sc::Denied>(h.cmds("s1"));
    if (c.denied) {
      ASSERT_EQ(denied.size(), 1u);
      EXPECT_EQ(denied[0].reason, *c.denied);
    } else {
      EXPECT_TRUE(denied.empty());
    }
    // Checked in each row, so a refused session must not receive Close on top of its Denied.
    EXPECT_EQ(HostHarness::of<sc::Close>(h.cmds("s1")).size(), c.closed ? 1u : 0u);
    // Out of the table is not yet gone: the session's task reports its own end.
    EXPECT_EQ(h.host->running().count("s1"), 1u);
    h.note(sn::Ended{"s1"});
    h.note(sn::Ended{"s1"});  // a repeat, or one of a session never started: nothing
    EXPECT_EQ(h.host->running().count("s1"), 0u);
  }
}

// An admitted session sends its viewer the summary as it ends, on the data
// channel; a viewer that hears the bye first leaves before the summary is
// there. So its bye waits for the summary note and the pause that follows
// it, or for the session's own end, or at most kSessionEndLimit; once.
TEST(HostOutcomes, TheByeOfAnAdmittedSessionFollowsItsSummary) {
  using Act = std::function<void(HostHarness&)>;
  struct Step {
    Act act;
    // A running total, not the number from this step; a total that stays at 1 shows that no second
    // bye follows.
    size_t byes;  // of s1 so far
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Act end = [](HostHarness& h) { h.command(cmd::End{"s1"}); };
  const Act summary = [](HostHarness& h) { h.note(sn::Summary{"s1", json::Value::object()}); };
  const Act own_end = [](HostHarness& h) { h.note(sn::Ended{"s1"}); };
  // Captures the duration by value, because the returned function runs long after this call is
  // over.
  auto wait = [](std::chrono::milliseconds d) { return [d](HostHarness& h) { h.advance(d); }; };
  // In the first row the bye is still missing 299 ms after the summary and is there at 300. In the
  // fourth no summary comes, so the limit alone releases it, and the late summary must not send
  // another. At shutdown flush_byes sends what is waiting without any pause.
  const Case cases[] = {
      {"summary, then its pause",
       {{end, 0}, {summary, 0}, {wait(299ms), 0}, {wait(1ms), 1}, {own_end, 1}}},
      {"the session's own end before the pause is over",
       {{end, 0}, {summary, 0}, {own_end, 1}, {wait(300ms), 1}}},
      {"an end without a summary", {{end, 0}, {own_end, 1}}},
      {"a session that does not end",
       {{end, 0}, {wait(kSessionEndLimit - 1ms), 0}, {wait(1ms), 1}, {summary, 1}, {wait(300ms), 1}}},
      {"shutdown", {{[](HostHarness& h) { h.host->end_all(); }, 0},
                    {[](HostHarness& h) { h.host->flush_byes(); }, 1},
                    {summary, 1},
                    {wait(300ms), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    active(h, "s1", "111");
    size_t byes = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      c.steps[i].act(h);
      // Lets work that has become due run before counting; without it a bye could turn up one step
      // late.
      h.settle();
      for (auto& b : h.byes()) {
        EXPECT_EQ(b, "s1:closed");
        ++byes;
      }
      EXPECT_EQ(byes, c.steps[i].byes);
    }
  }
}

// A session that was never admitted sends no summary: its bye goes at once.
TEST(HostOutcomes, TheByeOfASessionNotAdmittedGoesAtOnce) {
  HostHarness h;
  h.incoming("s1", "111");
  h.command(cmd::Accept{"s1", kAttended});  // pre-accepted, no hello yet
  h.command(cmd::End{"s1"});
  // Read with no note and no step of the clock in between, so a bye held back for any reason would
  // fail here.
  EXPECT_EQ(h.byes(), std::vector<std::string>{"s1:closed"});
}

// An end that comes from the viewer or from a failure leaves a grant, so the viewer can return
// without a question. An end the user decides on leaves none.
TEST(HostOutcomes, WhichEndsLeaveAReconnectGrant) {
  struct Case {
    std::string name;
    std::function<void(HostHarness&)> end;
    bool grant;
  };
  const Case cases[] = {
      {"bye",
       [](HostHarness& h) {
         h.host->on_signal(signal::SignalEvent{signal::SignalEvent::Bye{"s1", ""}});
       },
       true},
      {"failure",
       [](HostHarness& h) {
         h.note(sn::Closed{"s1", "failed"});
       },
       true},
      {"user end", [](HostHarness& h) { h.command(cmd::End{"s1"}); }, false},
      {"user reject", [](HostHarness& h) { h.command(cmd::Reject{"s1"}); }, false},
      {"revocation", [](HostHarness& h) { h.command(cmd::RevokeTrusted{"111"}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    active(h, "s1", "111");
    c.end(h);
    EXPECT_EQ(h.host->grants().contains("111"), c.grant);
    h.events();
    // Uses the key that active gave this viewer; with another one even a grant would not help.
    h.connect("s2", "111", "K-111");
    // With a grant there is no question, without one there is: both sides of the comparison turn
    // together.
    EXPECT_EQ(HostHarness::of<event::IncomingRequest>(h.events()).empty(), c.grant);
  }
}

TEST(HostOutcomes, FinalPermissionSets) {
  // kAll without the one right that the own-device file switch governs.
  proto::Perm no_files_from_host = kAll;
  no_files_from_host.files_from_host = false;
  struct Case {
    std::string name;
    bool own_files;
    std::string extra;
    proto::Perm accepted;
    proto::Perm want;
    std::string access;
  };
  // For an own device the switch overrides the user's answer in both directions: it adds
  // files_from_host to a set without it, and takes it out of kAll. For an invitation the result is
  // what both the answer and the invitation allow, here input and files.
  const Case cases[] = {
      {"own device gets the files switch, on", true, R"("same_account":true)", no_files_from_host,
       kAll, "own_device"},
      {"own device gets the files switch, off", false, R"("same_account":true)", kAll,
       no_files_from_host, "own_device"},
      {"invitation drops the four extra rights", false,
       R"("via_invite":{"invite_id":"i","perm":{"input":true,"files":true}})", kAll,
       proto::Perm{.input = true, .files = true}, "invite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    h.command(cmd::SetAllowOwnDeviceFiles{c.own_files});
    // Own devices are asked here (switch off at hello), then the switch goes on.
    h.command(cmd::AddInvite{LocalInvite{"i", kAll, std::nullopt, std::nullopt, true}});
    h.connect("s1", "111", "K", c.extra);
    // Must come after connect; switched on earlier, the own-device rows would start at the hello
    // and c.accepted would never be used.
    h.command(cmd::SetAllowOwnDevices{true});
    h.command(cmd::Accept{"s1", c.accepted});
    auto s = HostHarness::of<event::SessionStarted>(h.events());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].perm, c.want);
    EXPECT_EQ(s[0].access, c.access);
    auto files = HostHarness::of<sc::OwnDeviceFiles>(h.cmds("s1"));
    ASSERT_EQ(files.size(), 1u);
    // The session is told about file access in each row, with true only for an own device while
    // the switch is on.
    EXPECT_EQ(files[0].allow, c.access == "own_device" && c.own_files);
  }
}

TEST(HostOutcomes, InvitationLimitWarnsOnce) {
  struct Case {
    uint64_t limit;
    uint64_t first_warning;  // seconds announced
  };
  // The warning normally comes when 60 s are left. A limit of 30 s never has that much, so it is
  // announced at the start with the 30 s it has.
  const Case cases[] = {{600, 60}, {30, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    HostHarness h;
    h.command(cmd::AddInvite{LocalInvite{"i", kAll, c.limit, std::nullopt, false}});
    h.connect("s1", "111", "K", R"("via_invite":{"invite_id":"i","require_accept":false})");
    std::vector<event::SessionLimit> warnings;
    // Looks first and then moves on by a second. With a limit of 600 the warning falls at t = 540,
    // and the passes for 541 to 599 must stay silent.
    for (uint64_t t = 0; t < c.limit; ++t) {
      h.tick();
      for (auto& w : HostHarness::of<event::SessionLimit>(h.events())) warnings.push_back(w);
      h.clock->advance(1s);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].left_secs, c.first_warning);
    // The session is told once too, so that the viewer sees the same warning as the application.
    EXPECT_EQ(HostHarness::of<sc::SessionLimit>(h.cmds("s1")).size(), 1u);
    // The loop has brought the clock exactly to the limit without the host noticing; this tick is
    // what ends the session.
    h.tick();
    EXPECT_EQ(ended(h.events()), std::vector<std::string>{"s1:invite_limit"});
  }
}

TEST(HostOutcomes, NotesBecomeEvents) {
  HostHarness h;
  h.connect("s1", "111", "K");
  h.events();
  h.note(sn::Chat{"s1", "too early"});  // not active yet
  EXPECT_TRUE(h.events().empty());
  h.command(cmd::Accept{"s1", kAttended});
  h.events();
  h.note(sn::Chat{"s1", "hi"});
  h.note(sn::Recording{"s1", "111", true});
  // The id is the last member of the note but the second of the event, and the state moves to the
  // end. The two numbers before the id are the ones that appear as 0/3 B in the log.
  h.note(sn::Transfer{"s1", "to_host", "files", {{"a.txt", 3}}, "request", 0, 3, 7});
  h.note(sn::Wallpaper{"s1", true});
  h.note(sn::InputGuardSuspicious{"s1"});
  h.note(sn::Summary{"s1", json::Value{{"a", 1}}});
  const std::vector<HostEvent> want{
      event::Chat{"s1", "hi"},
      event::Recording{"s1", "111", true},
      event::Transfer{"s1", 7, "to_host", "files", {{"a.txt", 3}}, 0, 3, "request"},
      event::Wallpaper{"s1", true},
      event::InputGuardSuspicious{"s1"},
      event::SessionSummary{"s1", json::Value{{"a", 1}}},
  };
  // Compares the whole list, so the order of the notes has to be kept and none may produce an
  // additional event.
  EXPECT_EQ(h.events(), want);
  EXPECT_TRUE(test::logged("sesja s1: transfer 7 to_host files: request (0/3 B)"));
}

// Reports two missing permissions although a capture error concerns only the screen. The test can
// therefore tell whether the host picks the right one or passes on the whole list.
class MissingScreen : public test::MemoryPlatform {
 public:
  std::vector<std::string> missing_permissions() override {
    return {"screen_recording", "accessibility"};
  }
};

TEST(HostOutcomes, CaptureErrorReportsMissingScreenPermissionEachTime) {
  HostHarness h;
  // The harness's own host goes; its io context and clock serve the one built below.
  h.host = nullptr;
  // A harness whose platform lacks the permission.
  auto platform = std::make_shared<MissingScreen>();
  // Events of the second host arrive here, not in h.events().
  auto [etx, erx] = runtime::make_queue<HostEvent>();
  auto [stx, srx] = runtime::make_queue<proto::SignalOut>();
  auto [ntx, nrx] = runtime::make_queue<session::SessionNote>();
  Host host(Host::Setup{
      h.io.get_executor(), h.clock, platform, nullptr, nullptr, {}, etx, stx, ntx, false, {}});
  // The host knows no session s1 here. The note is handled all the same, since the report concerns
  // the computer and not the session.
  host.on_note(sn::CaptureError{"s1", "boom"});
  host.on_note(sn::CaptureError{"s1", "boom"});
  int missing = 0;
  // Empties the queue and demands the same event each time, so a report about accessibility or any
  // other event fails the test.
  while (auto e = erx.try_recv()) {
    auto* m = std::get_if<event::PermissionMissing>(&*e);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, "screen_recording");
    ++missing;
  }
  // One report for each of the two notes: the host does not keep quiet because it has reported the
  // lack before.
  EXPECT_EQ(missing, 2);
  EXPECT_TRUE(test::logged("sesja s1: przechwytywanie: boom"));
}

TEST(HostCommands, AcceptBeforeHelloAuthorisesInsteadOfAsking) {
  HostHarness h;
  h.incoming("s1", "111");
  h.command(cmd::Accept{"s1", kAttended});
  // The acceptance is only kept for now; the session starts when the viewer says hello.
  EXPECT_EQ(h.host->sessions().at("s1").state, EntryState::PreAccepted);
  h.hello("s1", "K");
  auto events = h.events();
  EXPECT_TRUE(HostHarness::of<event::IncomingRequest>(events).empty());
  auto s = HostHarness::of<event::SessionStarted>(events);
  ASSERT_EQ(s.size(), 1u);
  // Counts as an ordinary acceptance by the user, with the permissions given in advance.
  EXPECT_EQ(s[0].access, "attended");
  EXPECT_EQ(s[0].perm, kAttended);
}

TEST(HostCommands, PreAcceptedSessionReplacesLiveOnesUnlessRefused) {
  struct Case {
    std::string name;
    bool wrong_password;
    std::vector<std::string> ends;
  };
  // The early acceptance alone ends nothing. s0 gives way when s1 really gets in, and since a
  // wrong password refuses s1 even after the user accepted it, s0 then goes on.
  const Case cases[] = {
      {"accepted early, then asked: replaces", false, {"s0:replaced"}},
      {"accepted early, then a wrong password: replaces nothing", true, {"s1:bad_password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
    active(h, "s0", "111");
    h.events();
    h.incoming("s1", "111");
    h.command(cmd::Accept{"s1", kAttended});
    // Another key than s0 has, so s1 cannot pass as a reconnect and the early acceptance is what
    // lets it in.
    h.hello("s1", "another key", c.wrong_password);
    if (c.wrong_password) h.note(sn::PakeReply{"s1", "AAAA", "BBBB"});
    EXPECT_EQ(ended(h.events()), c.ends);
    EXPECT_EQ(h.host->sessions().contains("s0"), c.wrong_password);
  }
}

TEST(HostCommands, AcceptOnActiveChangesNothing) {
  HostHarness h;
  active(h, "s1", "111");
  h.events();
  // Removes the commands from the admission, so that an empty list proves the second Accept sent
  // nothing.
  h.cmds("s1").clear();
  h.command(cmd::Accept{"s1", kAll});
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.cmds("s1").empty());
  // A repeated Accept must not widen the rights from kAttended to kAll; SetPermissions is the
  // command for changing them.
  EXPECT_EQ(h.host->sessions().at("s1").granted, kAttended);
}

TEST(HostCommands, SetPermissions) {
  HostHarness h;
  h.command(cmd::AddInvite{LocalInvite{"i", kAll, std::nullopt, std::nullopt, false}});
  // Starts at once, as neither side of the invitation asks for acceptance, and is thus already
  // active when the permissions change.
  h.connect(
      "inv", "111", "K",
      R"("via_invite":{"invite_id":"i","perm":{"input":true,"clipboard":true,"files":true,"audio":true},"require_accept":false})");
  h.connect("pending", "222", "K");
  h.events();

  h.command(cmd::SetPermissions{"inv", kAll});
  // The rights an invitation can carry: input, clipboard, files and audio. Asking for kAll may not
  // go beyond them, and the event has to show the reduced set, not the requested one.
  const proto::Perm four{true, true, true, false, true, false, false, false};
  EXPECT_EQ(HostHarness::of<sc::SetPerm>(h.cmds("inv")).back().perm, four);
  EXPECT_EQ(h.events(), (std::vector<HostEvent>{event::PermChanged{"inv", four}}));

  // A session still waiting for its answer gets the new set as well, but the application hears
  // nothing and granted stays empty: changing permissions is no acceptance.
  h.command(cmd::SetPermissions{"pending", kAll});
  EXPECT_EQ(HostHarness::of<sc::SetPerm>(h.cmds("pending")).back().perm, kAll);
  EXPECT_TRUE(h.events().empty());
  EXPECT_FALSE(h.host->sessions().at("pending").granted);

  // Chat is different: before admission it is dropped, not kept for later.
  h.command(cmd::SendChat{"pending", "dropped"});
  EXPECT_TRUE(HostHarness::of<sc::Chat>(h.cmds("pending")).empty());
  h.command(cmd::SendChat{"inv", "hello"});
  EXPECT_EQ(HostHarness::of<sc::Chat>(h.cmds("inv")).at(0).text, "hello");
}

TEST(HostCommands, ForwardedToSessionsInAnyState) {
  HostHarness h;
  h.incoming("s1", "111");
  h.command(cmd::CancelTransfer{"s1", 4});
  h.command(cmd::AnswerFileRequest{"s1", 5, true});
  h.command(cmd::DisableInputGuard{"s1"});
  // An id the host does not know is ignored; the three commands above are the only ones that
  // arrive.
  h.command(cmd::CancelTransfer{"unknown", 4});
  auto& got = h.cmds("s1");
  ASSERT_EQ(got.size(), 3u);
  // std::get throws on another alternative, so these lines check the order of the commands too.
  EXPECT_EQ(std::get<sc::CancelTransfer>(got[0]).id, 4u);
  EXPECT_EQ(std::get<sc::AnswerFileRequest>(got[1]).id, 5u);
  EXPECT_TRUE(std::get<sc::AnswerFileRequest>(got[1]).allow);
  EXPECT_TRUE(std::holds_alternative<sc::DisableInputGuard>(got[2]));
}

// ---- unattended access ----------------------------------------------------------

TEST(Unattended, ViewerLockoutBoundaries) {
  // check returns the stored hash when a password may be tried and Locked when it may not. Time is
  // passed in with each call, so the test can jump hours without a clock.
  auth::Unattended u;
  u.set_hash(stored_hash());
  const auth::Instant t0{};
  u.failed("v", t0);
  u.failed("v", t0 + 1h);  // a record without a lock never ages
  EXPECT_TRUE(std::holds_alternative<std::string>(u.check("v", t0 + 1h)));
  u.failed("v", t0 + 2h);  // the third locks
  EXPECT_TRUE(std::holds_alternative<auth::Locked>(u.check("v", t0 + 2h)));
  // The lock lasts 300 s from the third failure and ends exactly then: still locked at 299.999 s,
  // open at 300 s.
  EXPECT_TRUE(std::holds_alternative<auth::Locked>(u.check("v", t0 + 2h + 299'999ms)));
  EXPECT_TRUE(std::holds_alternative<std::string>(u.check("v", t0 + 2h + 300s)));
  // The lock belongs to the viewer who failed; others can still try.
  EXPECT_TRUE(std::holds_alternative<std::string>(u.check("other", t0 + 2h)));
  // After the lock, a wrong password counts as the first again.
  u.failed("v", t0 + 2h + 300s);
  EXPECT_EQ(u.failures().at("v").count, 1u);
  EXPECT_FALSE(u.failures().at("v").until);
  // A right password removes the record altogether, so earlier failures no longer add up with
  // later ones.
  u.succeeded("v");
  EXPECT_FALSE(u.failures().contains("v"));
}

TEST(Unattended, GlobalLockoutWindow) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds tenth;  // when the tenth failure comes; the first is at 0
    bool locked;
  };
  // Ages count in whole seconds: 299.999 s is still inside the window.
  const Case cases[] = {
      {"ten within 300 s", 299'999ms, true},
      {"first exactly 300 s old", 300s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::Unattended u;
    u.set_hash(stored_hash());
    test::clear_log();
    const auth::Instant t0{};
    u.failed("v0", t0);
    // Eight more failures, nine with the first, each by a different viewer so that no viewer's own
    // limit comes into play.
    for (int i = 1; i < 9; ++i) u.failed(fmt::format("v{}", i), t0 + 100s);
    const auto last = t0 + c.tenth;
    u.failed("v9", last);
    // "fresh" has never failed, so only the overall lock can hold it back. With the tenth failure
    // at 300 s the first has dropped out of the window, which leaves nine, one too few to lock.
    EXPECT_EQ(std::holds_alternative<auth::Locked>(u.check("fresh", last)), c.locked);
    EXPECT_EQ(
        test::logged("dostep nienadzorowany zablokowany na 300 s (zbyt wiele blednych hasel)"),
        c.locked);
    if (c.locked) {
      // The overall lock also lasts 300 s, counted from the tenth failure and not from the first.
      EXPECT_TRUE(std::holds_alternative<auth::Locked>(u.check("fresh", last + 299s)));
      EXPECT_TRUE(std::holds_alternative<std::string>(u.check("fresh", last + 300s)));
      // The window was emptied: one more failure locks nothing new.
      u.failed("v10", last + 300s);
      EXPECT_TRUE(std::holds_alternative<std::string>(u.check("fresh", last + 300s)));
    }
  }
}

TEST(Unattended, InstallingHashes) {
  struct Case {
    std::optional<std::string> phc;
    bool on;
    bool warned;
  };
  // Both argon2id and argon2i are taken. Other schemes and plain text switch unattended access off
  // with a warning; removing the hash on purpose does so silently.
  const Case cases[] = {
      {stored_hash(), true, false},
      {"$argon2i$v=19$m=4096,t=3,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA", true, false},
      {"$scrypt$ln=16,r=8,p=1$c2FsdA$aGFzaA", false, true},
      {"$2b$12$abcdefghijklmnopqrstuv", false, true},
      {"plain text", false, true},
      {"", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phc.value_or("<none>"));
    auth::Unattended u;
    // Starts from a working hash, so the rows that end without one show that an unusable value
    // replaces the old hash instead of leaving it in force.
    u.set_hash(stored_hash());
    test::clear_log();
    u.set_hash(c.phc);
    EXPECT_EQ(u.hash().has_value(), c.on);
    EXPECT_EQ(test::logged("nieprawidlowy hash hasla nienadzorowanego - dostep nienadzorowany "
                           "wylaczony"),
              c.warned);
  }
}

TEST(Unattended, HostCountsFailuresAndRefusesLockedViewersWithoutExchange) {
  HostHarness h;
  h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
  for (int i = 0; i < 2; ++i) wrong_password(h, fmt::format("w{}", i), "111");
  // Counted by viewer, not by session: w0 and w1 were separate sessions of 111.
  EXPECT_EQ(h.host->unattended().failures().at("111").count, 2u);
  wrong_password(h, "w2", "111");
  h.events();
  // One second short of the 300 s lock; the single second added further down ends it.
  h.clock->advance(299s);
  h.incoming("s1", "111");
  h.hello("s1", "K", true);
  // A locked viewer gets no offer at all, so there is nothing it could test a guess against.
  EXPECT_FALSE(h.pake_offer("s1"));
  EXPECT_EQ(ended(h.events()), std::vector<std::string>{"s1:locked"});
  h.clock->advance(1s);
  h.incoming("s2", "111");
  h.hello("s2", "K", true);
  EXPECT_TRUE(h.pake_offer("s2"));
}

// Opens each session (incoming and a hello asking for the exchange) and
// returns those that got an offer.
std::vector<std::string> open_exchanges(HostHarness& h,
                                        const std::vector<std::pair<std::string, std::string>>& sessions) {
  std::vector<std::string> offered;
  for (const auto& [session, viewer] : sessions) {
    h.incoming(session, viewer);
    h.hello(session, "K", true);
    // The offers are left unanswered and keep their place in the allowance until the caller
    // replies or the session ends.
    if (h.pake_offer(session)) offered.push_back(session);
  }
  return offered;
}

// Counts only ends by "bad_password". A session refused as "locked" never had its password looked
// at, so it is no check.
size_t password_checks(const std::vector<HostEvent>& events) {
  size_t n = 0;
  for (const auto& e : HostHarness::of<event::SessionEnded>(events)) n += e.reason == "bad_password";
  return n;
}

TEST(Unattended, ParallelExchangesGetNoMoreChecksThanTheLimits) {
  struct Case {
    const char* name;
    int viewers, per_viewer, rounds;
    size_t max_checks;
  };
  // The first row opens 100 sessions for one viewer, the second 100 * 10 = 1000 for a hundred
  // viewers, in each round. Rounds are a second apart, so a lock of 300 s lasts past the final one
  // and the maximum holds for all rounds together.
  const Case cases[] = {
      {"one viewer, 100 sessions before any reply", 1, 100, 5, auth::kViewerFailLimit},
      {"100 viewers, 10 sessions each", 100, 10, 3, auth::kGlobalFailLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
    size_t checks = 0;
    for (int round = 0; round < c.rounds; ++round) {
      std::vector<std::pair<std::string, std::string>> sessions;
      for (int v = 0; v < c.viewers; ++v)
        for (int i = 0; i < c.per_viewer; ++i)
          sessions.emplace_back(fmt::format("r{}-v{}-{}", round, v, i), fmt::format("{}", 100 + v));
      // All sessions are opened before the first reply is sent. If only failures counted, and not
      // open offers, every one of them would get an offer here.
      for (const auto& session : open_exchanges(h, sessions)) {
        h.note(sn::PakeReply{session, "AAAA", "BBBB"});
      }
      checks += password_checks(h.events());
      h.clock->advance(1s);
    }
    // Tests for equality: more checks would break the limit, fewer would mean that viewers are
    // refused while there is still room.
    EXPECT_EQ(checks, c.max_checks);
  }
}

TEST(Unattended, PipelinedExchangesStayWithinTheOverallLimitInEveryWindow) {
  // A new viewer every second, each answering 10 s later, for 900 s.
  HostHarness h;
  h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
  std::map<int, std::string> offered;  // second -> session
  std::vector<int> check_times;
  for (int t = 0; t < 900; ++t) {
    const std::string session = fmt::format("s{}", t);
    // Each second brings another viewer, so only the overall limit can refuse one. A session
    // without an offer is not recorded and sends no reply later.
    if (!open_exchanges(h, {{session, fmt::format("{}", 1000 + t)}}).empty()) offered[t] = session;
    // At t = 12, for instance, the session opened at second 2 answers, if it was given an offer.
    // Replies thus overlap with offers still open and with the window moving on.
    if (auto it = offered.find(t - 10); it != offered.end()) {
      h.note(sn::PakeReply{it->second, "AAAA", "BBBB"});
      if (password_checks(h.events()) == 1) check_times.push_back(t);
    }
    h.events();
    h.advance(1s);
  }
  // Without any check the loop below would pass without testing anything.
  ASSERT_FALSE(check_times.empty());
  for (size_t i = 0; i < check_times.size(); ++i) {
    size_t in_window = 0;
    // Counts the checks from one check up to, but not including, 300 s later. It is enough to
    // start a window at each check, because the fullest window can always be moved to begin with
    // one.
    for (size_t j = i; j < check_times.size() && check_times[j] < check_times[i] + 300; ++j) ++in_window;
    EXPECT_LE(in_window, auth::kGlobalFailLimit) << "window from " << check_times[i] << " s";
  }
}

TEST(Unattended, HonestViewersStillGetTheirExchange) {
  HostHarness h;
  h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
  // Nine wrong passwords of others leave one exchange for all.
  for (int i = 0; i < 9; ++i) wrong_password(h, fmt::format("w{}", i), fmt::format("{}", 200 + i));
  h.events();
  // Nine failures and the open offer of "a" make up the overall limit of ten, so "b" is refused
  // although its viewer has done nothing wrong.
  EXPECT_EQ(open_exchanges(h, {{"a", "111"}, {"b", "222"}}), std::vector<std::string>{"a"});
  EXPECT_EQ(ended(h.events()), std::vector<std::string>{"b:locked"});
  // A viewer's exchange ending (here its session is gone) frees its place.
  h.command(cmd::Reject{"a"});
  // The same viewer that was just refused now gets an offer: being turned away for lack of room
  // counts neither as a failure nor as a lock.
  EXPECT_EQ(open_exchanges(h, {{"c", "222"}}), std::vector<std::string>{"c"});
}

TEST(Unattended, AReplyIsRefusedWhenALockOutBeganDuringItsExchange) {
  HostHarness h;
  h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
  for (int i = 0; i < 2; ++i) wrong_password(h, fmt::format("w{}", i), "111");
  // Two failures and this open offer reach the viewer's limit of three, so it is the last one 111
  // can get.
  ASSERT_EQ(open_exchanges(h, {{"s1", "111"}}), std::vector<std::string>{"s1"});
  h.events();
  // The viewer's third wrong password comes through another path: locked now.
  h.host->unattended().failed("111", h.clock->now());
  h.note(sn::PakeReply{"s1", "AAAA", "BBBB"});
  // The reply would have been wrong anyway, so the reason is what matters: "locked" shows that it
  // was turned down before its password was checked.
  EXPECT_EQ(ended(h.events()), std::vector<std::string>{"s1:locked"});
}

// The reply of an exchange proves the password the exchange started from.
// One removed meanwhile leaves the viewer to the local user, as a hello
// without a password is; one changed meanwhile refuses the viewer (who may
// try the new one) without counting a wrong password.
TEST(Unattended, APasswordRemovedOrChangedDuringTheExchangeNoLongerAdmits) {
  struct Case {
    std::string name;
    std::optional<std::string> meanwhile;  // the hash set between offer and reply
    std::optional<std::string> started;    // access kind when admitted
    std::optional<std::string> ended;      // end reason when refused
    bool asked;
  };
  // A valid hash of another password, so the last row differs from the first only in what the
  // password is.
  const std::string other = crypto::pake::hash_password("inne").value();
  const Case cases[] = {
      {"unchanged", stored_hash(), "unattended", std::nullopt, false},
      {"removed", std::nullopt, std::nullopt, std::nullopt, true},
      {"changed", other, std::nullopt, "s1:bad_password", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    h.command(cmd::SetUnattendedPasswordHash{stored_hash()});
    h.incoming("s1", "111");
    h.hello("s1", "K1", true);
    auto offer = h.pake_offer("s1");
    ASSERT_TRUE(offer);
    // Computed for the right password while the old hash is still in place; only what happens
    // between here and the note differs from row to row.
    auto reply = crypto::pake::ViewerPake::respond("sekret", *offer, "s1", "sha-256 AA", "sha-256 BB");
    ASSERT_TRUE(reply) << reply.error();
    h.command(cmd::SetUnattendedPasswordHash{c.meanwhile});
    h.note(sn::PakeReply{"s1", reply->second.at("msg").get<std::string>(),
                         reply->second.at("confirm").get<std::string>()});
    auto events = h.events();
    auto started = HostHarness::of<event::SessionStarted>(events);
    if (c.started) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].access, *c.started);
      EXPECT_EQ(HostHarness::of<sc::PakeConfirm>(h.cmds("s1")).size(), 1u);
    } else {
      EXPECT_TRUE(started.empty());
      // In both rows without admission the viewer must not receive the host's confirmation,
      // although its reply was right for the password it started from.
      EXPECT_TRUE(HostHarness::of<sc::PakeConfirm>(h.cmds("s1")).empty());
      EXPECT_TRUE(HostHarness::of<sc::Authorized>(h.cmds("s1")).empty());
    }
    EXPECT_EQ(ended(events), c.ended ? std::vector<std::string>{*c.ended} : std::vector<std::string>{});
    // Only the removed password leads to the user; a changed one refuses the viewer without
    // asking.
    EXPECT_EQ(HostHarness::of<event::IncomingRequest>(events).size(), c.asked ? 1u : 0u);
    EXPECT_TRUE(h.host->unattended().failures().empty()) << "counted as a wrong password";
  }
}

TEST(Unattended, UnusableHashFallsBackToAsking) {
  HostHarness h;
  // Valid PHC, but a salt the exchange refuses (longer than 48 bytes).
  const std::string phc = "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(70, 'A') +
                          "$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaA";
  h.command(cmd::SetUnattendedPasswordHash{phc});
  // Installing checks the form alone and takes this hash. The salt of 70 base64 characters, 52
  // bytes, is not refused until an offer has to be made from it.
  ASSERT_TRUE(h.host->unattended().hash());
  h.incoming("s1", "111");
  test::clear_log();
  h.hello("s1", "K", true);
  EXPECT_TRUE(test::logged("sesja s1: PAKE: hash hasla nieobslugiwany"));
  // The viewer is not to blame for the unusable hash, so the user decides instead of the session
  // being refused.
  EXPECT_EQ(HostHarness::of<event::IncomingRequest>(h.events()).size(), 1u);
}

TEST(Unattended, PlainPasswordRoute) {
  HostHarness h;
  h.command(cmd::SetUnattendedPassword{"abc"});
  ASSERT_TRUE(h.host->unattended().hash());
  // Only the scheme and its parameters are compared, since the salt and the digest follow them.
  // The plain password itself is not what the host keeps.
  EXPECT_TRUE(h.host->unattended().hash()->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  h.command(cmd::SetUnattendedPassword{""});
  EXPECT_FALSE(h.host->unattended().hash());
}

}  // namespace
}  // namespace vxr::core::host
