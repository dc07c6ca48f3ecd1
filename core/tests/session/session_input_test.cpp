/*
 * Tests how a viewer's input event is queued, judged and injected on the host. InputQueue merges
 * moves and bounds the backlog, InputFilter pairs each up with its down and asks the platform
 * about the target, and InputGuard watches the share of blocked events over a window. handle_input
 * ties the judging together and reports through a command queue, a note queue and the time of the
 * last input. A scripted platform supplies the target answers, and time is passed in or set on a
 * manual clock, so no test has to wait.
 */
#include "session/input.h"

#include "log_capture.h"
#include "memory_platform.h"

#include <gtest/gtest.h>

#include <deque>

namespace vxr::core::session {
namespace {

using namespace std::chrono_literals;
namespace pf = platform;

// Answers the target check of inject from a script (one answer per checked
// event; injected once the script is used up), counts the checks, and records
// every event it does not hold back as injected.
class ScriptedPlatform : public test::MemoryPlatform {
 public:
  std::deque<pf::InjectResult> answers;
  int classified = 0;
  pf::InjectResult inject(uint32_t screen, const pf::InputEvent& e,
                          pf::InjectCheck check) override {
    // The default result means injected on an ordinary target, the same value as kNormal, so a
    // test needs to script only the unusual answers.
    pf::InjectResult answer;
    // An event sent without a target check uses up no answer, so the script stays in step with the
    // checked events alone.
    if (check == pf::InjectCheck::kTarget) {
      ++classified;
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
      // Returning here keeps the event out of injected(). An elevated target goes on and is
      // recorded, because it is reported but not held back.
      if (answer.outcome == pf::InjectOutcome::kOwnWindow) return answer;
    }
    // The script has already given the verdict, so the base class is told to check nothing and
    // just records.
    MemoryPlatform::inject(screen, e, pf::InjectCheck::kNone);
    return answer;
  }
};

struct LastInput : InputReport {
  uint64_t ms = 0;
  void injected(uint64_t unix_ms) override { ms = unix_ms; }
};

pf::InputEvent down(uint8_t b) { return pf::MouseButton{b, true}; }
pf::InputEvent up(uint8_t b) { return pf::MouseButton{b, false}; }
pf::InputEvent key(std::string code, bool d) { return pf::Key{std::move(code), {}, d}; }
const pf::InjectResult kOwn{pf::InjectOutcome::kOwnWindow, "okno"};
const pf::InjectResult kNormal{};
const pf::InjectResult kElevated{pf::InjectOutcome::kElevated, "admin"};

TEST(InputFilter, DownsAndUpsStayConsistent) {
  struct Step {
    pf::InputEvent event;
    // When set, this is the scripted answer and exactly one check must be made; when empty, a
    // check would raise `classified` and fail the step.
    std::optional<pf::InjectResult> target;  // none: the event must not be classified
    bool blocked;
    const char* reason;  // "" for none
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // An up follows the fate of its down and is not checked itself. Take the second case: down(0) is
  // held back over the host's own window, so the up(0) that comes later over an ordinary one is
  // held back too, or the system would see a release without a press. With repeated downs the key
  // is held once: the first up passes and the second is blocked.
  const Case cases[] = {
      {"lone up is held back without reason", {{up(0), {}, true, ""}}},
      {"down on own window, up elsewhere",
       {{down(0), kOwn, true, "own_window"}, {pf::MouseMove{0.5, 0.5}, kNormal, false, ""},
        {up(0), {}, true, ""}}},
      {"elevated down passes and its up too",
       {{down(1), kElevated, false, "elevated"}, {up(1), {}, false, ""}}},
      {"buttons 2 and 7 share the right slot", {{down(7), kNormal, false, ""}, {up(2), {}, false, ""}}},
      {"key held on ordinary window, released over own window",
       {{key("KeyA", true), kNormal, false, ""}, {pf::MouseMove{0, 0}, kOwn, true, "own_window"},
        {key("KeyA", false), {}, false, ""}}},
      {"repeated downs then two ups",
       {{key("KeyB", true), kNormal, false, ""}, {key("KeyB", true), kNormal, false, ""},
        {key("KeyB", false), {}, false, ""}, {key("KeyB", false), {}, true, ""}}},
      {"key down on own window is not remembered",
       {{key("Enter", true), kOwn, true, "own_window"}, {key("Enter", false), {}, true, ""}}},
      {"wheel on elevated target passes with reason", {{pf::Wheel{0, 3}, kElevated, false, "elevated"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform p;
    InputFilter filter;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      int before = p.classified;
      // Both counts run on through the case, so each step compares them with their values just
      // before it.
      const size_t injected_before = p.injected().size();
      if (s.target) p.answers.push_back(*s.target);
      // Fresh for each step, so a reason left by an earlier step cannot satisfy the check.
      std::optional<BlockReason> reason;
      EXPECT_EQ(filter.pass(p, 0, s.event, reason), s.blocked);
      EXPECT_EQ(p.classified - before, s.target ? 1 : 0);
      EXPECT_EQ(p.injected().size() - injected_before, s.blocked ? 0u : 1u);
      EXPECT_EQ(reason ? reason->reason : "", s.reason);
    }
  }
}

// Moves queued right behind a move of the same display collapse into the
// newest; everything else keeps its place, and a full queue takes nothing
// but such a collapse.
TEST(InputQueue, CoalescesMovesBehindMovesAndStaysBounded) {
  // Only x varies, which is enough to tell the moves apart in their text form.
  auto mv = [](double x) { return pf::InputEvent{pf::MouseMove{x, 0.5}}; };
  struct Pushed {
    pf::InputEvent event;
    int32_t display = 0;
  };
  struct Case {
    const char* name;
    std::vector<Pushed> pushed;
    std::vector<std::string> queued;  // what pop() gives, in order
  };
  const auto t = [](const pf::InputEvent& e) { return pf::to_text(e); };
  const Case cases[] = {
      {"a run of moves leaves the newest", {{mv(0.1)}, {mv(0.2)}, {mv(0.3)}}, {t(mv(0.3))}},
      {"a click splits the runs",
       {{mv(0.1)}, {mv(0.2)}, {down(0)}, {mv(0.3)}, {mv(0.4)}, {up(0)}},
       {t(mv(0.2)), t(down(0)), t(mv(0.4)), t(up(0))}},
      {"keys and wheels are never merged",
       {{key("KeyA", true)}, {key("KeyA", true)}, {pf::Wheel{0, 1}}, {pf::Wheel{0, 1}}},
       {t(key("KeyA", true)), t(key("KeyA", true)), t(pf::Wheel{0, 1}), t(pf::Wheel{0, 1})}},
      {"a move of another display is its own", {{mv(0.1), 0}, {mv(0.2), 1}, {mv(0.3), 1}},
       {t(mv(0.1)), t(mv(0.3))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputQueue q;
    // A push that merges into the last move also returns true; false means the event was dropped.
    for (const auto& p : c.pushed) EXPECT_TRUE(q.push(p.event, p.display));
    std::vector<std::string> got;
    while (auto item = q.pop()) got.push_back(pf::to_text(item->event));
    EXPECT_EQ(got, c.queued);
  }

  // Full: further keys are dropped, a move behind a move still lands, a move
  // behind anything else is dropped; popping makes room again.
  InputQueue q;
  // Puts in one key fewer than the limit, so that the move after them takes the last place and is
  // the tail the following pushes meet.
  for (size_t i = 0; i + 1 < kMaxQueuedInput; ++i) ASSERT_TRUE(q.push(key("KeyB", i % 2 == 0), 0));
  ASSERT_TRUE(q.push(mv(0.1), 0));
  EXPECT_EQ(q.size(), kMaxQueuedInput);
  EXPECT_FALSE(q.push(key("KeyC", true), 0));
  EXPECT_TRUE(q.push(mv(0.9), 0));
  EXPECT_EQ(q.size(), kMaxQueuedInput);
  // The tail is a move of display 0, so a move of display 1 cannot merge with it and finds no
  // room.
  EXPECT_FALSE(q.push(mv(0.5), 1));
  // Even rounds push a key, which is refused, and odd rounds a move, which replaces the tail.
  // After round 99,999 the tail therefore holds x = 0.99999.
  for (int i = 0; i < 100000; ++i) q.push(i % 2 ? mv(i / 1e5) : key("KeyD", true), 0);
  EXPECT_EQ(q.size(), kMaxQueuedInput);
  std::optional<QueuedInput> last;
  while (auto item = q.pop()) last = std::move(item);
  ASSERT_TRUE(last);
  EXPECT_EQ(pf::to_text(last->event), t(mv(99999 / 1e5)));
  EXPECT_TRUE(q.push(key("KeyC", true), 0));
}

// The event that closes a window is not counted in it. With 18 of 20 blocked the share is exactly
// 90%, not more, so no question; counting the closing event would make it 19 of 21, about 90.5%.
// The row with 19 events shows that even a fully blocked window is too small to ask about below
// 20.
TEST(InputGuard, AsksOnceWhenMoreThanNinetyPercentBlockedInAWindow) {
  struct Case {
    uint32_t total, blocked;
    bool ask;
  };
  const Case cases[] = {{20, 19, true}, {20, 18, false}, {19, 19, false}, {40, 37, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << "/" << c.blocked);
    Instant t0{};
    InputGuard guard(t0);
    for (uint32_t i = 0; i < c.total; ++i) {
      EXPECT_FALSE(guard.note(t0 + 4900ms, i < c.blocked));
    }
    EXPECT_EQ(guard.note(t0 + 5s, true), c.ask);  // the first event after the window decides
    // The next window, fully blocked: never asked twice.
    for (int i = 0; i < 30; ++i) guard.note(t0 + 6s, true);
    // The second window runs from 5 s to 10 s and is fully blocked: a guard that has already asked
    // stays quiet, and one that has not asks now.
    EXPECT_EQ(guard.note(t0 + 10s, true), !c.ask);
  }
}

class HandleInputTest : public ::testing::Test {
 protected:
  HandleInputTest() {
    platform.set_screens({{0, 1920, 1080, "Display 1"}});
    // Lines logged by an earlier test could otherwise satisfy logged().
    test::clear_log();
  }
  void feed(const pf::InputEvent& e) {
    // The context is built anew for each event, but the state behind it lives in the fixture, so
    // held keys, guard counts and the pause between notices carry over from one feed to the next.
    handle_input({session, platform, &report, input, notices, cmds.first, notes.first, *clock, 0},
                 e);
  }
  // Empties the queue, so each call gives only the reasons sent since the last one. std::get
  // throws if any other command was sent.
  std::vector<std::string> blocked_cmds() {
    std::vector<std::string> out;
    while (auto c = cmds.second.try_recv()) out.push_back(std::get<cmd::InputBlocked>(*c).reason);
    return out;
  }

  std::string session = "s1";
  ScriptedPlatform platform;
  LastInput report;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // Reads the clock when constructed, so `clock` must stay declared above it: members are
  // initialised in order of declaration.
  InputState input{clock->now()};
  Notices notices;
  std::pair<CmdSender, CmdReceiver> cmds = runtime::make_queue<SessionCmd>();
  std::pair<NoteSender, NoteReceiver> notes = runtime::make_queue<SessionNote>();
};

TEST_F(HandleInputTest, OwnWindowBlocksAndNoticesAtMostEveryThreeSeconds) {
  for (int i = 0; i < 5; ++i) {
    platform.answers.push_back(kOwn);
    feed(pf::MouseMove{0.1, 0.1});
  }
  EXPECT_TRUE(platform.injected().empty());
  EXPECT_EQ(blocked_cmds(), std::vector<std::string>{"own_window"});
  EXPECT_TRUE(test::logged("sesja s1: wejscie own_window okno (MouseMove { x: 0.1, y: 0.1 })"));
  // Exactly three seconds after the first notice is already enough for the next one.
  clock->advance(3s);
  platform.answers.push_back(kOwn);
  feed(pf::MouseMove{0.1, 0.1});
  EXPECT_EQ(blocked_cmds(), std::vector<std::string>{"own_window"});
}

TEST_F(HandleInputTest, ElevatedTargetIsInjectedStampedAndAnnounced) {
  clock->advance(1234ms);
  platform.answers.push_back(kElevated);
  feed(down(0));
  ASSERT_EQ(platform.injected().size(), 1u);
  // The manual clock's unix time starts at 1,700,000,000,000 ms, and the 1,234 ms advanced above
  // are added to it.
  EXPECT_EQ(report.ms, 1'700'000'001'234u);
  EXPECT_EQ(blocked_cmds(), std::vector<std::string>{"elevated"});
}

TEST_F(HandleInputTest, GuardQuestionGoesToTheHostAndDisabledGuardInjectsEverything) {
  // Twenty blocked events are the fewest the guard judges; the one fed after five seconds closes
  // the window and raises the question.
  for (int i = 0; i < 20; ++i) {
    platform.answers.push_back(kOwn);
    feed(pf::MouseMove{0.5, 0.5});
  }
  clock->advance(5s);
  platform.answers.push_back(kOwn);
  feed(pf::MouseMove{0.5, 0.5});
  auto n = notes.second.try_recv();
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::holds_alternative<note::InputGuardSuspicious>(*n));
  EXPECT_TRUE(test::logged(
      "sesja s1: ochrona okien Vexlin blokuje >90% wejscia przez 5 s - pytam uzytkownika hosta"));

  input.guard.disable();
  // This answer would block the click if the platform were asked; it stays unused because a
  // disabled guard skips the check.
  platform.answers.push_back(kOwn);
  int before = platform.classified;
  feed(down(0));
  EXPECT_EQ(platform.classified, before);  // no hit test at all
  EXPECT_EQ(platform.injected().size(), 1u);
}

// No answers are scripted, so every down is injected and remembered. KeyQ and button 1 are
// released by the viewer, which leaves ShiftLeft, button 0 and button 9. Keys are let go before
// buttons, and button 9 comes back as up(2) because it shares the right button's slot.
TEST_F(HandleInputTest, ReleaseHeldInjectsTheUpsOfWhatIsStillDown) {
  feed(key("ShiftLeft", true));
  feed(key("KeyQ", true));
  feed(key("KeyQ", false));
  feed(down(0));
  feed(down(9));
  feed(down(1));
  feed(up(1));
  size_t before = platform.injected().size();
  release_held(input, platform, 0);
  auto all = platform.injected();
  std::vector<pf::InputEvent> ups(all.begin() + before, all.end());
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(pf::to_text(ups[0]), pf::to_text(key("ShiftLeft", false)));
  EXPECT_EQ(pf::to_text(ups[1]), pf::to_text(up(0)));
  EXPECT_EQ(pf::to_text(ups[2]), pf::to_text(up(2)));
  release_held(input, platform, 0);  // nothing held any more
  EXPECT_EQ(platform.injected().size(), all.size());
}

}  // namespace
}  // namespace vxr::core::session
