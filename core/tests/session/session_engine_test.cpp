// The session engine against the scripted WebRTC stack and the in-memory
// platform: the way to the answer, the commands of a running session and
// the order of its end. Pauses run on a scaled clock.
#include "session/engine.h"
#include "session/commands.h"

#include "log_capture.h"
#include "session_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace vxr::test::session_harness;

TEST(SessionEngine, CandidatesBeforeTheOfferAreAppliedAfterItAndTheAnswerIsSigned) {
  Harness h(true);
  h.start();
  h.signal(candidate("candidate:1 1 udp 1 127.0.0.1 5000 typ host"));
  h.signal(candidate(""));  // empty: dropped
  h.signal({{"sdp", {{"type", "answer"}, {"sdp", "x"}}}});  // not an offer: ignored
  h.cmds.send(s::cmd::Chat{"before the offer"});             // discarded
  h.signal(candidate("candidate:2 1 udp 1 127.0.0.1 5001 typ host"));
  h.offer();
  ASSERT_TRUE(eventually([&] { return !h.signals().empty(); }));
  auto peer = h.stack->peer();
  h.signal(candidate("candidate:3 1 udp 1 127.0.0.1 5002 typ host"));
  ASSERT_TRUE(eventually([&] { return peer->journal().size() >= 5; }));

  std::vector<std::string> want = {"offer", "answer",
                                   "candidate candidate:1 1 udp 1 127.0.0.1 5000 typ host",
                                   "candidate candidate:2 1 udp 1 127.0.0.1 5001 typ host",
                                   "candidate candidate:3 1 udp 1 127.0.0.1 5002 typ host"};
  // The stack applies held candidates right after the offer; either order of
  // "answer" and the held ones is after the offer.
  auto got = peer->journal();
  EXPECT_EQ(got.front(), "offer");
  EXPECT_EQ(std::count(got.begin(), got.end(), "answer"), 1);
  std::vector<std::string> cands;
  for (auto& e : got)
    if (e.rfind("candidate", 0) == 0) cands.push_back(e);
  EXPECT_EQ(cands, std::vector<std::string>(want.begin() + 2, want.end()));

  EXPECT_EQ(peer->config().video.payload_type, 102);
  auto answer = h.signals().front();
  ASSERT_TRUE(answer.contains("sdp"));
  EXPECT_EQ(answer["sdp"]["type"], "answer");
  auto sdp = answer["sdp"]["sdp"].get<std::string>();
  EXPECT_EQ(sdp, peer->answer_sdp);
  auto key = id::verify_sdp(std::nullopt, h.host.public_key_text(), kSession, "host",
                            &answer["dtls_sig"], sdp);
  EXPECT_TRUE(key.has_value());
  EXPECT_TRUE(vxr::test::logged("sesja s-1: H264 Constrained Baseline (PT 102)"));
}

TEST(SessionEngine, LocalCandidatesAreHeldUntilTheAnswerAndCarryTheOffersMid) {
  Harness h;
  h.start();
  h.offer(false);
  ASSERT_TRUE(eventually([&] { return !h.signals().empty(); }));
  auto peer = h.stack->peer();
  peer->gather("candidate:9 1 udp 1 127.0.0.1 6000 typ host");
  ASSERT_TRUE(eventually([&] { return h.signals().size() >= 2; }));
  auto sent = h.signals();
  EXPECT_TRUE(sent[0].contains("sdp"));
  EXPECT_EQ(sent[1], (Value{{"candidate",
                             {{"candidate", "candidate:9 1 udp 1 127.0.0.1 6000 typ host"},
                              {"sdpMLineIndex", 0},
                              {"sdpMid", "v7"}}}}));
}

TEST(SessionEngine, AttestationOfTheOffer) {
  struct Case {
    const char* name;
    bool key_known;
    bool sign;
    bool answered;
    const char* warning;
  };
  const Case cases[] = {
      {"signed and known", true, true, true, nullptr},
      {"unsigned, key unknown", false, false, true, nullptr},
      {"unsigned, key known", true, false, false,
       "sesja s-1: podpis DTLS podgladu nieprawidlowy (Missing) - mozliwy atak, rozlaczam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.key_known ? std::optional(true) : std::nullopt);
    h.start();
    h.offer(c.sign);
    if (c.answered) {
      ASSERT_TRUE(eventually([&] { return !h.signals().empty(); }));
    } else {
      ASSERT_TRUE(eventually([&] { return !h.notes().empty(); }));
      auto closed = std::get<s::note::Closed>(h.notes().front());
      EXPECT_EQ(closed.reason, "failed");
      EXPECT_TRUE(h.signals().empty());
      EXPECT_EQ(h.stack->peer(), nullptr);
      EXPECT_TRUE(vxr::test::logged(c.warning));
    }
  }
}

TEST(SessionEngine, EndsSilentlyBeforeTheOffer) {
  for (bool denied : {true, false}) {
    SCOPED_TRACE(denied ? "denied" : "close");
    Harness h;
    h.start();
    if (denied) h.cmds.send(s::cmd::Denied{"nope"});
    else h.cmds.send(s::cmd::Close{});
    ASSERT_TRUE(eventually([&] { return !h.notes().empty(); }));
    EXPECT_EQ(std::get<s::note::Closed>(h.notes().front()).reason, "closed");
    EXPECT_TRUE(h.signals().empty());
    EXPECT_EQ(h.stack->peer(), nullptr);
  }
}

TEST(SessionEngine, StackFailureEndsWithItsText) {
  Harness h;
  h.stack->fail_create = true;
  h.start();
  h.offer(false);
  ASSERT_TRUE(eventually([&] { return !h.notes().empty(); }));
  EXPECT_EQ(std::get<s::note::Closed>(h.notes().front()).reason, "closed");
  EXPECT_TRUE(vxr::test::logged("sesja s-1: brak webrtcbin"));
}

// An answer step the stack never completes ends the session as failed at
// the limit; one that completes before it is answered as usual.
TEST(SessionEngine, AnswerStepHasATimeLimit) {
  for (bool released : {false, true}) {
    SCOPED_TRACE(released ? "completed before the limit" : "never completed");
    auto clock = std::make_shared<rt::ManualClock>();
    Harness h(HarnessOptions::timed_by(clock));
    h.stack->hold_answers = true;
    h.start();
    h.offer(false);
    ASSERT_TRUE(eventually([&] { return h.stack->peer() != nullptr; }));
    auto peer = h.stack->peer();
    // Waiting for the limit: nothing has been answered or ended yet.
    const auto limit = clock->now() + s::kAnswerLimit;
    ASSERT_TRUE(eventually([&] { return clock->awaited(limit); }));
    clock->advance(s::kAnswerLimit - 1s);
    // The limit's sleeper has looked at the moved clock and waits on.
    ASSERT_TRUE(eventually([&] { return clock->awaited(limit); }));
    EXPECT_TRUE(h.signals().empty());
    EXPECT_TRUE(h.notes().empty());
    if (released) {
      peer->release_answer();
      ASSERT_TRUE(eventually([&] { return !h.signals().empty(); }));
      EXPECT_EQ(h.signals().front()["sdp"]["type"], "answer");
      clock->advance(2s);
      // Past the limit, then closed by the host: the session's own end is
      // its only note, so nothing before it ended the session as failed.
      h.cmds.send(s::cmd::Close{});
      ASSERT_TRUE(eventually([&] {
        auto n = (h.pass_time(), h.notes());
        return !n.empty() && std::holds_alternative<s::note::Ended>(n.back());
      }));
      for (auto& n : h.notes())
        EXPECT_FALSE(std::holds_alternative<s::note::Closed>(n)) << "an answer in time keeps the session";
      continue;
    }
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return !h.notes().empty(); }));
    EXPECT_EQ(std::get<s::note::Closed>(h.notes().front()).reason, "failed");
    // Then only the session task's own end.
    ASSERT_TRUE(eventually([&] { return h.notes().size() >= 2; }));
    EXPECT_EQ(h.notes().size(), 2u);
    EXPECT_EQ(std::get<s::note::Ended>(h.notes().back()).session, "s-1");
    EXPECT_TRUE(h.signals().empty()) << "no answer goes out";
    EXPECT_TRUE(h.closed());
    EXPECT_TRUE(vxr::test::logged("sesja s-1: brak odpowiedzi WebRTC w ciagu 15s"));
  }
}

TEST(SessionEngine, AuthorizationSendsAuthOkAndCaps) {
  struct Case {
    const char* name;
    bool modes;
    size_t features;
  };
  for (const Case& c : {Case{"no display modes", false, 13}, Case{"display modes", true, 14}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.modes) h.platform->set_modes(0, {{1280, 720}, {1920, 1080}});
    auto control = h.connect();
    h.cmds.send(s::cmd::PakeConfirm{"conf-1"});
    h.cmds.send(s::cmd::Authorized{perm()});
    h.cmds.send(s::cmd::Authorized{perm()});
    ASSERT_TRUE(eventually([&] { return Harness::untimed(*control).size() >= 4; }));
    auto sent = Harness::untimed(*control);
    auto ok = Value::parse(sent[0]);
    EXPECT_EQ(ok["t"], "auth_ok");
    EXPECT_EQ(ok["pake_confirm"], "conf-1");
    EXPECT_EQ(ok["active"], 0);
    auto caps = Value::parse(sent[1]);
    EXPECT_EQ(caps["t"], "caps");
    ASSERT_EQ(caps["features"].size(), c.features);
    EXPECT_EQ(caps["features"][0], "quality");
    if (c.modes) {
      EXPECT_EQ(caps["features"][13], "resize");
    }
    auto second = Value::parse(sent[2]);
    EXPECT_EQ(second["t"], "auth_ok");
    EXPECT_FALSE(second.contains("pake_confirm"));
    // The video runs: captured frames reach the track.
    ASSERT_TRUE(eventually([&] { return h.platform->captures_running() > 0; }));
    auto peer = h.stack->peer();
    EXPECT_TRUE(eventually([&] {
      auto frame = vxr::test::MemoryPlatform::make_frame(1920, 1080);
      frame.captured_at = h.clock->now();
      h.platform->push_frame(frame);
      return peer->units() > 0;
    })) << h.script->calls().size() << " encodes";
  }
}

TEST(SessionEngine, PermissionAndRecordingCommands) {
  Harness h;
  auto control = h.connect();
  h.cmds.send(s::cmd::SetPerm{perm(true)});  // before authorisation: nothing
  h.cmds.send(s::cmd::Recording{true});       // no permission set: refused
  h.cmds.send(s::cmd::Authorized{perm(false)});
  h.cmds.send(s::cmd::Recording{true});  // refused
  h.cmds.send(s::cmd::SetPerm{perm(true)});
  h.cmds.send(s::cmd::Recording{true});  // granted
  h.cmds.send(s::cmd::Recording{true});  // granted again, no note
  h.cmds.send(s::cmd::SetPerm{perm(false)});  // revoked
  h.cmds.send(s::cmd::Chat{"done"});
  ASSERT_TRUE(eventually([&] {
    auto t = Harness::tags(*control);
    return !t.empty() && t.back() == "chat";
  }));
  std::vector<std::string> want = {"recording", "auth_ok",   "caps",
                                   "recording", "perm",      "recording", "recording",
                                   "perm",      "recording", "chat"};
  EXPECT_EQ(Harness::tags(*control), want);
  auto sent = Harness::untimed(*control);
  EXPECT_EQ(Value::parse(sent[0]), (Value{{"t", "recording"}, {"on", false}, {"accepted", false},
                                          {"reason", "denied"}}));
  EXPECT_EQ(Value::parse(sent[5]), (Value{{"t", "recording"}, {"on", true}, {"accepted", true}}));
  EXPECT_EQ(Value::parse(sent[8]), (Value{{"t", "recording"}, {"on", false}, {"accepted", false},
                                          {"reason", "revoked"}}));
  std::vector<bool> recording_notes;
  for (auto& n : h.notes())
    if (auto* r = std::get_if<s::note::Recording>(&n)) {
      EXPECT_EQ(r->peer, "viewer-dev");
      recording_notes.push_back(r->on);
    }
  EXPECT_EQ(recording_notes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(vxr::test::logged("sesja s-1: nagrywanie - odmowa (brak uprawnienia)"));
  EXPECT_TRUE(vxr::test::logged("sesja s-1: nagrywanie start"));
}

TEST(SessionEngine, WithdrawingFilesCancelsTheViewersOffer) {
  Harness h;
  auto control = h.connect();
  auto p = perm();
  p.files = true;
  h.cmds.send(s::cmd::Authorized{p});
  h.cmds.send(s::cmd::FilesOffer{{vxr::core::clipxfer::FileEntry{0, "a.txt", 5, false}}, 7});
  ASSERT_TRUE(eventually([&] {
    for (auto& n : h.notes())
      if (auto* t = std::get_if<s::note::Transfer>(&n); t && t->id == 7) return true;
    return false;
  }));
  h.cmds.send(s::cmd::SetPerm{perm()});
  ASSERT_TRUE(eventually([&] {
    for (auto& text : control->sent()) {
      auto v = Value::parse(text);
      if (v["t"] == "files_cancel" && v["id"] == 7) return v["reason"] == "revoked";
    }
    return false;
  }));
}

TEST(SessionEngine, DeniedSendsAuthDeniedThenEndsAfterThePause) {
  Harness h;
  auto control = h.connect();
  auto before = h.clock->now();
  h.cmds.send(s::cmd::Denied{"rejected"});
  ASSERT_TRUE(eventually([&] { return h.closed(); }));
  EXPECT_GE(h.clock->now() - before, 300ms);
  EXPECT_EQ(Harness::tags(*control).back(), "auth_denied");
  EXPECT_EQ(Value::parse(control->sent().back())["reason"], "rejected");
  // The end sequence closed the session itself: no closed note comes before
  // the task's own end, its last.
  ASSERT_TRUE(eventually([&] {
    auto n = h.notes();
    return !n.empty() && std::holds_alternative<s::note::Ended>(n.back());
  }));
  for (auto& n : h.notes()) EXPECT_FALSE(std::holds_alternative<s::note::Closed>(n));
}

TEST(SessionEngine, EndSequenceOrder) {
  Harness h;
  auto control = h.connect();
  h.cmds.send(s::cmd::Authorized{perm(true)});
  h.cmds.send(s::cmd::Recording{true});
  h.cmds.send(s::cmd::Event{"reconnect", Value::object()});
  ASSERT_TRUE(eventually([&] { return h.platform->captures_running() > 0; }));
  h.cmds.send(s::cmd::Close{});
  ASSERT_TRUE(eventually([&] { return h.closed(); }));
  EXPECT_EQ(h.platform->captures_running(), 0u);
  // The task's own end is reported last, once everything above is done.
  ASSERT_TRUE(eventually([&] {
    auto n = h.notes();
    return !n.empty() && std::holds_alternative<s::note::Ended>(n.back());
  }));
  auto summary = Value::parse(control->sent().back());
  EXPECT_EQ(summary["t"], "session_summary");
  std::vector<std::string> kinds;
  for (auto& n : h.notes()) {
    if (std::holds_alternative<s::note::Recording>(n))
      kinds.push_back(std::get<s::note::Recording>(n).on ? "recording on" : "recording off");
    else if (std::holds_alternative<s::note::Summary>(n)) kinds.push_back("summary");
    else if (std::holds_alternative<s::note::Closed>(n)) kinds.push_back("closed");
    else if (std::holds_alternative<s::note::Ended>(n)) kinds.push_back("ended");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"recording on", "summary", "recording off", "ended"}));
  auto notes = h.notes();
  EXPECT_EQ(std::get<s::note::Summary>(notes[1]).summary, summary);
}

TEST(SessionEngine, ConnectionFailureIsReportedOnce) {
  Harness h;
  auto control = h.connect();
  auto peer = h.stack->peer();
  peer->report_state(w::ConnectionState::Failed);
  peer->report_state(w::ConnectionState::Closed);
  // The reports reach the session in order: once a third has been handled,
  // the "closed" one has made whatever note it would.
  peer->report_state(w::ConnectionState::Disconnected);
  ASSERT_TRUE(eventually([&] { return vxr::test::logged("sesja s-1: stan WebRTC disconnected"); }));
  ASSERT_EQ(h.notes().size(), 1u);
  EXPECT_EQ(std::get<s::note::Closed>(h.notes()[0]).reason, "failed");
  EXPECT_TRUE(vxr::test::logged("sesja s-1: polaczenie WebRTC nieudane (ICE/DTLS)"));
}

TEST(SessionEngine, ChannelsByLabel) {
  Harness h;
  auto control = h.connect();
  auto peer = h.stack->peer();
  auto second = std::make_shared<ScriptedChannel>("control");
  auto clip = std::make_shared<ScriptedChannel>("clip-bin");
  auto other = std::make_shared<ScriptedChannel>("chat");
  peer->open_channel(second);
  peer->open_channel(clip);
  peer->open_channel(other);
  ASSERT_TRUE(eventually([&] { return second->closed() && other->closed(); }));
  EXPECT_FALSE(clip->closed());
  EXPECT_FALSE(control->closed());
}

TEST(SessionEngine, ControlChannelCloseReleasesHeldInput) {
  Harness h;
  auto control = h.connect();
  h.cmds.send(s::cmd::Authorized{perm()});
  ASSERT_TRUE(eventually([&] { return control->sent().size() >= 2; }));
  control->deliver(R"({"t":"mb","b":0,"d":true,"x":0.5,"y":0.5})");
  ASSERT_TRUE(eventually([&] { return !h.platform->injected().empty(); }));
  auto pressed = h.platform->injected().size();
  control->deliver_close();
  EXPECT_TRUE(eventually([&] { return h.platform->injected().size() > pressed; }));
}

// The ups of what a viewer holds, as the platform saw them injected.
size_t released(const vxr::test::MemoryPlatform& platform) {
  size_t ups = 0;
  for (const auto& e : platform.injected()) {
    if (auto* k = std::get_if<vxr::core::platform::Key>(&e); k && !k->down) ++ups;
    if (auto* b = std::get_if<vxr::core::platform::MouseButton>(&e); b && !b->down) ++ups;
  }
  return ups;
}

// A key and a button held by a viewer that falls silent (no message on
// "control", nothing from the stack) are let go after kHeldSilence; a sign
// of life from the stack (RTCP) alone puts that off.
TEST(SessionEngine, HeldInputIsReleasedWhenTheViewerFallsSilent) {
  auto clock = std::make_shared<rt::ManualClock>();
  Harness h(HarnessOptions::timed_by(clock));
  auto control = h.connect();
  h.cmds.send(s::cmd::Authorized{perm()});
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "caps").empty(); }));
  control->deliver(R"({"t":"kd","code":"KeyA","mods":[]})");
  control->deliver(R"({"t":"mb","b":0,"d":true,"x":0.5,"y":0.5})");
  ASSERT_TRUE(eventually([&] { return h.platform->injected().size() >= 2; }));
  const auto pressed_at = clock->now();
  auto peer = h.stack->peer();
  ASSERT_TRUE(vxr::test::waits_until(*clock, pressed_at + s::kHeldSilence));

  // RTCP a second later: the silence starts from there.
  clock->advance(1s);
  peer->hear(clock->now());
  clock->advance(s::kHeldSilence - 500ms);
  ASSERT_TRUE(vxr::test::waits_until(*clock, pressed_at + 1s + s::kHeldSilence));
  EXPECT_EQ(released(*h.platform), 0u) << "the viewer was heard from within the limit";

  clock->advance(500ms);
  ASSERT_TRUE(eventually([&] { return released(*h.platform) == 2u; }));
  ASSERT_TRUE(vxr::test::settled(*clock));
  EXPECT_EQ(released(*h.platform), 2u) << "released once";

  // Pressed again after the silence: the same rule, from the new message on.
  control->deliver(R"({"t":"kd","code":"KeyB","mods":[]})");
  ASSERT_TRUE(eventually([&] { return h.platform->injected().size() >= 5; }));
  clock->advance(s::kHeldSilence);
  EXPECT_TRUE(eventually([&] { return released(*h.platform) == 3u; }));

  // The viewer's repeats of the hold the silence ended, as a cut link brings
  // them late and at once, press nothing; its release ends the hold, and the
  // next press is one again.
  const auto before = h.platform->injected().size();
  control->deliver(R"({"t":"kd","code":"KeyB","mods":[]})");
  control->deliver(R"({"t":"kd","code":"KeyB","mods":[]})");
  control->deliver(R"({"t":"ku","code":"KeyB","mods":[]})");
  control->deliver(R"({"t":"kd","code":"KeyB","mods":[]})");
  auto b_presses = [&] {
    const auto all = h.platform->injected();
    return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](const auto& e) {
      auto* k = std::get_if<vxr::core::platform::Key>(&e);
      return k && k->down && k->code == "KeyB";
    });
  };
  ASSERT_TRUE(eventually([&] { return b_presses() >= 1; }));
  EXPECT_EQ(b_presses(), 1);
  clock->advance(s::kHeldSilence);
  EXPECT_TRUE(eventually([&] { return released(*h.platform) == 5u; }));

  // The platform hears of the session's input once, to its end.
  EXPECT_EQ(h.platform->inputs_open(), 1);
  h.close_for_summary(*control);
  EXPECT_EQ(h.platform->inputs_open(), 0);
}

// The connection leaving "connected" lets go of what is held at once, with
// no time passing.
TEST(SessionEngine, HeldInputIsReleasedWhenTheConnectionIsNoLongerThrough) {
  for (auto state : {w::ConnectionState::Disconnected, w::ConnectionState::Failed}) {
    SCOPED_TRACE(std::string(w::state_name(state)));
    auto clock = std::make_shared<rt::ManualClock>();
    Harness h(HarnessOptions::timed_by(clock));
    auto control = h.connect();
    h.cmds.send(s::cmd::Authorized{perm()});
    ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "caps").empty(); }));
    h.stack->peer()->report_state(w::ConnectionState::Connected);
    control->deliver(R"({"t":"kd","code":"KeyA","mods":[]})");
    ASSERT_TRUE(eventually([&] { return !h.platform->injected().empty(); }));
    h.stack->peer()->report_state(state);
    EXPECT_TRUE(eventually([&] { return released(*h.platform) == 1u; }));
  }
}

TEST(SessionEngine, DiagnosticsRunOnceAtATimeAndReportOnTheControlChannel) {
  Harness h;
  auto control = h.connect();
  auto reports = [&] { return Harness::messages(*control, "diag_report"); };
  h.platform->hold_diagnostics();
  h.cmds.send(s::cmd::Diag{});
  ASSERT_TRUE(eventually([&] { return h.platform->diagnostics_calls() == 1; }));
  h.cmds.send(s::cmd::Diag{});  // one is running: not started again
  h.cmds.send(s::cmd::Chat{"after"});
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "chat").empty(); }));
  h.platform->release_diagnostics();
  ASSERT_TRUE(eventually([&] { return reports().size() == 1; }));
  EXPECT_EQ(reports()[0]["data"]["os"]["family"], "memory");
  EXPECT_EQ(h.platform->diagnostics_calls(), 1);

  h.cmds.send(s::cmd::Diag{});  // the first run has ended: a new one starts
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }));
  EXPECT_EQ(h.platform->diagnostics_calls(), 2);
}

TEST(SessionEngine, AuthorizationStartsTheClipboardWatcherWithoutOldText) {
  Harness h;
  auto control = h.connect();
  h.platform->set_clipboard_text("before the session");
  h.cmds.send(s::cmd::Authorized{perm()});
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "caps").empty(); }));
  // Two watcher passes read the text: the first has finished (and would have
  // sent the old text) before the second reads.
  auto two_passes = [&] {
    const int reads = h.platform->clipboard_text_reads();
    return eventually([&] { return h.platform->clipboard_text_reads() >= reads + 2; });
  };
  ASSERT_TRUE(two_passes());
  h.platform->set_clipboard_text("copied on the host");
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "clip").empty(); }));
  ASSERT_TRUE(two_passes());  // and the new text is not sent again
  auto clips = Harness::messages(*control, "clip");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0]["text"], "copied on the host");
}

// The host's clipboard text is read at authorisation, and the viewer's is
// put on the pasteboard, on the blocking pool: a clipboard held up by its
// busy thread holds up neither the viewer's input nor, once it answers, what
// the session records. "auth_ok" goes out before the read; a text of the
// viewer's that passed the gate meanwhile stays the last one and is not sent
// back; the session's end waits for a put still under way.
TEST(SessionEngine, ABusyClipboardHoldsUpNeitherInputNorTheViewersText) {
  Harness h;
  auto control = h.connect();
  auto ended = [&] {
    auto n = h.notes();
    return std::any_of(n.begin(), n.end(), [](auto& x) { return std::holds_alternative<s::note::Ended>(x); });
  };
  h.platform->set_clipboard_text("before the session");
  h.platform->hold_clipboard();
  h.cmds.send(s::cmd::Authorized{perm()});
  ASSERT_TRUE(eventually([&] { return h.platform->clipboard_waiting() > 0; }));
  control->deliver(R"({"t":"mm","x":0.5,"y":0.5})");
  ASSERT_TRUE(eventually([&] { return h.platform->injected().size() == 1; }));
  control->deliver(R"({"t":"clip","text":"from the viewer"})");
  control->deliver(R"({"t":"mm","x":0.25,"y":0.5})");
  ASSERT_TRUE(eventually([&] { return h.platform->injected().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "caps").empty(); }));
  EXPECT_EQ(Harness::tags(*control).front(), "auth_ok");
  EXPECT_GT(h.platform->clipboard_waiting(), 0);
  h.platform->release_clipboard();
  ASSERT_TRUE(eventually([&] { return h.platform->clipboard_text() == "from the viewer"; }));
  const int reads = h.platform->clipboard_text_reads();
  ASSERT_TRUE(eventually([&] { return h.platform->clipboard_text_reads() >= reads + 3; }));
  EXPECT_TRUE(Harness::messages(*control, "clip").empty());

  h.platform->hold_clipboard_writes();
  control->deliver(R"({"t":"clip","text":"last words"})");
  ASSERT_TRUE(eventually([&] { return h.platform->clipboard_waiting() > 0; }));
  control->deliver(R"({"t":"mm","x":0.75,"y":0.5})");
  ASSERT_TRUE(eventually([&] { return h.platform->injected().size() == 3; }));
  h.cmds.send(s::cmd::Close{});
  ASSERT_TRUE(eventually([&] { return h.pass_time(), h.closed(); }));
  EXPECT_FALSE(ended());
  h.platform->release_clipboard();
  ASSERT_TRUE(eventually(ended));
  EXPECT_EQ(h.platform->clipboard_text(), "last words");
  EXPECT_TRUE(Harness::messages(*control, "clip").empty());
}

// Candidates are read by the strict reader of the signal payload: a member
// of the wrong type drops the whole candidate, before the offer and after it.
TEST(SessionEngine, AMistypedCandidateMemberDropsTheCandidate) {
  auto with = [](std::string line, const char* member, Value v) {
    auto c = candidate(std::move(line));
    c["candidate"][member] = std::move(v);
    return c;
  };
  auto bad = [&](const std::string& when) {
    return std::vector<Value>{
        with("candidate:" + when + "-mid 1 udp 1 127.0.0.1 7000 typ host", "sdpMid", 0u),
        with("candidate:" + when + "-text-index 1 udp 1 127.0.0.1 7001 typ host", "sdpMLineIndex", "0"),
        with("candidate:" + when + "-negative 1 udp 1 127.0.0.1 7002 typ host", "sdpMLineIndex", -1),
        with("candidate:" + when + "-wide 1 udp 1 127.0.0.1 7003 typ host", "sdpMLineIndex", 65536u),
        with("candidate:" + when + "-ufrag 1 udp 1 127.0.0.1 7004 typ host", "usernameFragment", 5u),
        with("candidate:" + when + "-url 1 udp 1 127.0.0.1 7005 typ host", "url", true),
    };
  };
  Harness h;
  h.start();
  for (auto& c : bad("before")) h.signal(c);
  h.signal(candidate("candidate:1 1 udp 1 127.0.0.1 5000 typ host"));
  h.offer();
  ASSERT_TRUE(eventually([&] { return !h.signals().empty(); }));
  for (auto& c : bad("after")) h.signal(c);
  h.signal(candidate("candidate:2 1 udp 1 127.0.0.1 5001 typ host"));
  auto peer = h.stack->peer();
  // Signals are taken in order: once the last good one is in, so is every
  // one before it that was accepted.
  ASSERT_TRUE(eventually([&] {
    auto j = peer->journal();
    return std::count(j.begin(), j.end(), "candidate candidate:2 1 udp 1 127.0.0.1 5001 typ host") == 1;
  }));
  std::vector<std::string> cands;
  for (auto& e : peer->journal())
    if (e.rfind("candidate", 0) == 0) cands.push_back(e);
  EXPECT_EQ(cands, (std::vector<std::string>{"candidate candidate:1 1 udp 1 127.0.0.1 5000 typ host",
                                             "candidate candidate:2 1 udp 1 127.0.0.1 5001 typ host"}));
}

// A viewer that closes "control" has left: the session notes "closed" once,
// and the host's Close that follows ends it like any other end.
TEST(SessionEngine, TheViewerClosingControlClosesTheSession) {
  Harness h;
  auto control = h.connect();
  h.cmds.send(s::cmd::Authorized{perm()});
  ASSERT_TRUE(eventually([&] { return h.platform->captures_running() > 0; }));
  auto closed_notes = [&] {
    std::vector<std::string> out;
    for (auto& n : h.notes())
      if (auto* c = std::get_if<s::note::Closed>(&n)) out.push_back(c->reason);
    return out;
  };
  control->deliver_close();
  ASSERT_TRUE(eventually([&] { return !closed_notes().empty(); }));
  EXPECT_EQ(closed_notes(), std::vector<std::string>{"closed"});
  h.cmds.send(s::cmd::Close{});
  ASSERT_TRUE(eventually([&] {
    auto n = h.notes();
    return !n.empty() && std::holds_alternative<s::note::Ended>(n.back());
  }));
  EXPECT_EQ(closed_notes(), std::vector<std::string>{"closed"});
  EXPECT_EQ(h.platform->captures_running(), 0u);
}

// However many events a session records, its summary fits one message of
// the channel and reaches the viewer: the first and the last events stay.
TEST(SessionEngine, TheSummaryOfABusySessionStillFitsTheChannel) {
  Harness h;
  auto control = h.connect();
  h.cmds.send(s::cmd::Authorized{perm()});
  const std::string filler(1000, 'x');
  for (uint64_t i = 0; i < 200; ++i) {
    h.cmds.send(s::cmd::Event{"reconnect", Value{{"i", i}, {"filler", filler}}});
  }
  h.cmds.send(s::cmd::Close{});
  ASSERT_TRUE(eventually([&] { return h.pass_time(), h.closed(); }));
  std::optional<std::string> text;
  for (auto& t : control->sent())
    if (Value::parse(t).value("t", std::string()) == "session_summary") text = t;
  ASSERT_TRUE(text) << "no summary reached the viewer";
  EXPECT_LE(text->size(), 65'536u);
  auto summary = Value::parse(*text);
  const auto& events = summary["events"];
  ASSERT_GE(events.size(), 3u);
  EXPECT_LT(events.size(), 201u);
  EXPECT_EQ(events.front()["kind"], "authorized");
  EXPECT_EQ(events[1]["i"], 0u);
  EXPECT_EQ(events.back()["i"], 199u);
  // The host gets the same.
  ASSERT_TRUE(eventually([&] {
    for (auto& n : h.notes())
      if (std::holds_alternative<s::note::Summary>(n)) return true;
    return false;
  }));
  for (auto& n : h.notes())
    if (auto* sum = std::get_if<s::note::Summary>(&n)) EXPECT_EQ(sum->summary, summary);
}

// A session that never was authorised ends without a summary, on Close or
// on Denied.
TEST(SessionEngine, ASessionNeverAuthorisedSendsNoSummary) {
  for (bool denied : {false, true}) {
    SCOPED_TRACE(denied ? "denied" : "close");
    Harness h;
    auto control = h.connect();
    if (denied) {
      h.cmds.send(s::cmd::Denied{"rejected"});
    } else {
      h.cmds.send(s::cmd::Close{});
    }
    ASSERT_TRUE(eventually([&] {
      auto n = h.notes();
      return !n.empty() && std::holds_alternative<s::note::Ended>(n.back());
    }));
    EXPECT_TRUE(Harness::messages(*control, "session_summary").empty());
    for (auto& n : h.notes()) EXPECT_FALSE(std::holds_alternative<s::note::Summary>(n));
  }
}

// A diagnostics request while no control channel is open still runs; its
// report has nowhere to go, and the running mark is cleared, so a later
// request runs again.
TEST(SessionEngine, DiagnosticsWithoutAControlChannelRunAndClearTheirMark) {
  Harness h;
  h.start();
  h.offer();
  ASSERT_TRUE(eventually([&] { return !h.signals().empty(); }));
  h.platform->hold_diagnostics();
  h.cmds.send(s::cmd::Diag{});
  ASSERT_TRUE(eventually([&] { return h.platform->diagnostics_calls() == 1; }));
  // A request while the first still runs is dropped: the session has taken
  // it once it has answered the command after it.
  h.cmds.send(s::cmd::Diag{});
  h.cmds.send(s::cmd::Recording{true});
  ASSERT_TRUE(eventually([&] { return vxr::test::logged("sesja s-1: nagrywanie - odmowa (brak uprawnienia)"); }));
  EXPECT_EQ(h.platform->diagnostics_calls(), 1);
  h.platform->release_diagnostics();
  // One after it runs, once the first has cleared its mark.
  EXPECT_TRUE(eventually([&] {
    h.cmds.send(s::cmd::Diag{});
    return h.platform->diagnostics_calls() >= 2;
  }));
  EXPECT_EQ(h.signals().size(), 1u) << "only the answer went out";
}

// When the video pump cannot start, the session goes on without video: the
// viewer learns why its picture stays dark, and the once-a-second tick (with
// the statistics and the host screen's state) and the clipboard watcher run
// as in any admitted session.
TEST(SessionEngine, AVideoThatCannotStartLeavesTheRestOfTheSessionRunning) {
  Harness h;
  const std::string why = "watek kodera: Resource temporarily unavailable";
  h.engine().start_pump = [why](auto&&...) -> std::expected<vxr::core::pump::VideoPump, std::string> {
    return std::unexpected(why);
  };
  auto control = h.connect();
  h.platform->set_host_state("locked");
  h.cmds.send(s::cmd::Authorized{perm()});
  ASSERT_TRUE(eventually([&] { return Harness::messages(*control, "stats").size() >= 2; }));
  EXPECT_EQ(Harness::tags(*control).at(0), "auth_ok");
  EXPECT_EQ(Harness::tags(*control).at(1), "caps");
  auto errors = Harness::messages(*control, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "encode_failed");
  EXPECT_EQ(errors[0]["msg"], why);
  std::vector<std::string> capture_errors;
  for (auto& n : h.notes())
    if (auto* e = std::get_if<s::note::CaptureError>(&n)) capture_errors.push_back(e->message);
  EXPECT_EQ(capture_errors, std::vector<std::string>{why});
  auto states = Harness::messages(*control, "host_state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["state"], "locked");
  h.platform->set_clipboard_text("copied on the host");
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "clip").empty(); }));
  EXPECT_EQ(Harness::messages(*control, "clip")[0]["text"], "copied on the host");
  EXPECT_EQ(h.platform->captures_running(), 0u);
  EXPECT_EQ(Harness::messages(*control, "error").size(), 1u) << "the watchdog repeats nothing";
  EXPECT_EQ(h.close_for_summary(*control)["t"], "session_summary");
}

// The host clipboard is read at authorisation through the desktop's
// clipboard thread, which is busy just then: "auth_ok", "caps" and the
// capture do not wait for it, and one that never answers is given up after
// kClipboardLimit on the session's clock, when the ticks (stats) begin.
TEST(SessionEngine, AStuckClipboardHoldsUpNeitherTheAuthorisationNorTheVideo) {
  vxr::test::clear_log();
  auto clock = std::make_shared<rt::ManualClock>();
  Harness h(HarnessOptions::timed_by(clock));
  auto control = h.connect();
  // However the test ends, the clipboard answers before the session ends.
  struct Release {
    vxr::test::MemoryPlatform& platform;
    ~Release() { platform.release_clipboard(); }
  } release{*h.platform};
  h.platform->hold_clipboard();
  h.cmds.send(s::cmd::Authorized{perm()});
  ASSERT_TRUE(eventually([&] { return h.platform->clipboard_waiting() > 0; }));
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "caps").empty(); }));
  EXPECT_EQ(Harness::tags(*control).front(), "auth_ok");
  EXPECT_TRUE(eventually([&] { return h.platform->captures_running() > 0; }));
  ASSERT_TRUE(vxr::test::waits_until(*clock, clock->now() + s::kClipboardLimit));
  EXPECT_TRUE(Harness::messages(*control, "stats").empty());
  clock->advance(s::kClipboardLimit);
  EXPECT_TRUE(eventually([&] { return !Harness::messages(*control, "stats").empty(); }));
  EXPECT_TRUE(vxr::test::logged("sesja s-1: schowek hosta nie odpowiada w ciagu 30 s - autoryzacja bez niego"));
}

// The mode list only decides the "resize" capability; a busy X server that is
// slow to give it must not hold back the first picture.
TEST(SessionEngine, ASlowModeListHoldsUpNeitherTheAuthorisationNorTheCapture) {
  Harness h;
  h.platform->set_modes(0, {{1280, 720}, {1920, 1080}});
  auto control = h.connect();
  struct Release {
    vxr::test::MemoryPlatform& platform;
    ~Release() { platform.release_modes(); }
  } release{*h.platform};
  h.platform->hold_modes();
  h.cmds.send(s::cmd::Authorized{perm()});
  ASSERT_TRUE(eventually([&] { return h.platform->modes_waiting() > 0; }));
  EXPECT_TRUE(eventually([&] { return h.platform->captures_running() > 0; }));
  EXPECT_EQ(Harness::tags(*control), std::vector<std::string>{"auth_ok"});
  ASSERT_EQ(h.platform->capture_requests().size(), 1u);
  EXPECT_EQ(h.platform->capture_requests()[0].screen, 0u);
  // with what was readied for it before the admission
  EXPECT_TRUE(h.platform->capture_requests()[0].prepared);
  h.platform->release_modes();
  ASSERT_TRUE(eventually([&] { return !Harness::messages(*control, "caps").empty(); }));
  auto caps = Harness::messages(*control, "caps").front();
  EXPECT_EQ(caps["features"].back(), "resize");
}

}  // namespace
