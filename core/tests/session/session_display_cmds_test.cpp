// The viewer's display requests in a running session: selecting a display,
// fitting a display's mode to the viewer's window and giving modes back,
// also when two sessions change the same display.
#include "session/engine.h"

#include "log_capture.h"
#include "session/displays.h"
#include "session_harness.h"

#include <gtest/gtest.h>

namespace {

using namespace vxr::test::session_harness;
using vxr::core::platform::Screen;
using vxr::test::MemoryPlatform;

const std::vector<Screen> kTwoScreens = {{0, 1920, 1080, "Display 1"},
                                         {1, 2560, 1440, "Display 2"}};

// A session on a harness, connected and authorised, with its control channel at hand. The
// constructor returns once "caps" has been sent, which shows that the authorisation was handled,
// so a test can send commands straight away. Sharing one platform between two of these puts two
// sessions on the same displays.
struct Authorized {
  explicit Authorized(std::shared_ptr<MemoryPlatform> p = nullptr, std::string session = kSession)
      : h(HarnessOptions::on(std::move(p), std::move(session))) {
    control = h.connect();
    h.cmds.send(s::cmd::Authorized{perm()});
    EXPECT_TRUE(eventually([&] { return !Harness::messages(*control, "caps").empty(); }));
  }
  // Sends `cmd`, then waits for the chat that follows it: the command is done.
  void run(s::SessionCmd cmd) {
    h.cmds.send(std::move(cmd));
    // The number makes each text unique. The channel keeps all earlier messages, so a repeated
    // text would match an old chat and end the wait before the command was done.
    const auto text = "done " + std::to_string(++marks_);
    h.cmds.send(s::cmd::Chat{text});
    EXPECT_TRUE(eventually([&] {
      for (auto& m : Harness::messages(*control, "chat"))
        if (m["text"] == text) return true;
      return false;
    }));
  }
  // Returns all messages of this type since the session began, not just those of the last run().
  std::vector<Value> sent(const std::string& t) const { return Harness::messages(*control, t); }
  // Closes the session to get its summary, so it belongs at the end of a test: no command can
  // follow, and closing may itself restore a display mode.
  std::vector<Value> events(const std::string& kind) {
    std::vector<Value> out;
    auto summary = h.close_for_summary(*control);
    for (auto& e : summary["events"])
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }

  Harness h;
  std::shared_ptr<ScriptedChannel> control;

 private:
  int marks_ = 0;
};

// Each selection is checked in four places: the reply to the viewer, the captures started, the
// notes to the host and the event in the summary. Index -1 asks for all displays at once. A
// request that can't be met leaves display 0 active but is still answered and recorded.
TEST(SessionDisplays, Selection) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    std::optional<Screen> combined;
    int32_t index;
    // The id as requested, even if it was not carried out: 5 stays 5 although only two displays
    // exist.
    Value event_id;
    Value active;  // in the "displays" reply
    bool all;
    // Empty if the selection leaves the capture on screen 0.
    std::optional<uint32_t> captured;  // the screen of a restarted capture
    bool capture_fails;
  };
  // The two screens side by side: 1920 + 2560 is 4480 wide, and the taller one gives 1440.
  const Screen kCombined{0, 4480, 1440, "All"};
  const Case cases[] = {
      {"all without a combined picture", kTwoScreens, std::nullopt, -1, "all", 0, false,
       std::nullopt, false},
      {"all with a combined picture", kTwoScreens, kCombined, -1, "all", nullptr, true,
       uint32_t{0xFFFFFFFF}, false},
      {"the second of two", kTwoScreens, std::nullopt, 1, 1, 1, false, 1u, false},
      {"beyond the list", kTwoScreens, std::nullopt, 5, 5, 0, false, std::nullopt, false},
      {"the second of two, capture fails", kTwoScreens, std::nullopt, 1, 1, 1, false, 1u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto platform = std::make_shared<MemoryPlatform>();
    platform->set_screens(c.screens);
    platform->set_combined(c.combined);
    Authorized a(platform);
    // Captures made so far belong to the session's start; the checks below look only at later
    // ones.
    const auto captures = platform->capture_requests().size();
    if (c.capture_fails) platform->fail_next_capture("display asleep");
    a.run(s::cmd::SelectDisplay{c.index});

    auto displays = a.sent("displays");
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0]["active"], c.active);
    EXPECT_EQ(displays[0]["all"], c.all);
    // Depends on the platform having a combined picture, not on what was selected.
    EXPECT_EQ(displays[0]["all_supported"], c.combined.has_value());
    EXPECT_EQ(displays[0]["screens"].size(), c.screens.size());
    // A tick just before the selection may still restart the old screen;
    // from the selection's restart on, only the selected screen is captured.
    auto requests = platform->capture_requests();
    // Without a change of screen, each later capture has to be of screen 0.
    const uint32_t screen = c.captured.value_or(0);
    size_t first = captures;
    while (first < requests.size() && requests[first].screen != screen) ++first;
    if (c.captured) {
      EXPECT_LT(first, requests.size()) << "no capture of the selected screen";
    } else {
      for (size_t i = captures; i < requests.size(); ++i) EXPECT_EQ(requests[i].screen, 0u);
    }
    for (size_t i = first; i < requests.size(); ++i) EXPECT_EQ(requests[i].screen, screen);
    std::vector<std::string> errors;
    for (auto& n : a.h.notes())
      if (auto* e = std::get_if<s::note::CaptureError>(&n)) errors.push_back(e->message);
    // A failed capture reaches the host as one note with the platform's own message; the reply and
    // the event are the same as for a capture that works.
    EXPECT_EQ(errors, c.capture_fails ? std::vector<std::string>{"display asleep"}
                                      : std::vector<std::string>{});
    auto events = a.events("screen");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["id"], c.event_id);
  }
}

// A 2560x1440 display that offers 1920x1080 and 1280x720 as well.
std::shared_ptr<MemoryPlatform> resizable(std::vector<Screen> screens = {
                                              {0, 2560, 1440, "Display 1"}}) {
  auto p = std::make_shared<MemoryPlatform>();
  p->set_screens(screens);
  for (uint32_t i = 0; i < screens.size(); ++i) {
    // Every screen gets the same three modes, also one whose current size is different, such as
    // the 1920x1080 display of kTwoScreens.
    p->set_modes(i, {{2560, 1440}, {1920, 1080}, {1280, 720}});
  }
  return p;
}

// w and h are the size after the request, original_w and original_h the size this session found,
// and changed tells whether it still has a mode to give back.
Value resize_reply(uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, bool changed) {
  return {{"t", "resize"},    {"w", w},           {"h", h},
          {"original_w", ow}, {"original_h", oh}, {"changed", changed}};
}

// The largest offered mode that fits in the window is chosen: 1300x750 gives 1280x720, 2000x1200
// gives 1920x1080. If that is the current mode, the platform is not called, but the viewer still
// gets a reply. With restore set, the width and height of the request don't matter. In the last
// case the display grows from 1280x720 to 1920x1080, so the choice is not limited by the reduced
// size.
TEST(SessionDisplays, ResizeFollowsTheWindowAndGivesTheModeBack) {
  struct Step {
    s::cmd::Resize request;
    std::vector<std::string> calls;  // the platform's mode calls this step made
    Value reply;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"restore while nothing was changed",
       {{{1280, 720, true}, {}, resize_reply(2560, 1440, 2560, 1440, false)}}},
      {"the window holds the whole display",
       {{{2560, 1440, false}, {}, resize_reply(2560, 1440, 2560, 1440, false)}}},
      {"smaller window, then restore",
       {{{1300, 750, false}, {"set 0 1280x720"}, resize_reply(1280, 720, 2560, 1440, true)},
        {{0, 0, true}, {"restore 0"}, resize_reply(2560, 1440, 2560, 1440, false)}}},
      {"the chosen mode is the current one",
       {{{2000, 1200, false}, {"set 0 1920x1080"}, resize_reply(1920, 1080, 2560, 1440, true)},
        {{2000, 1100, false}, {}, resize_reply(1920, 1080, 2560, 1440, true)}}},
      {"a mode chosen from the size before the first change",
       {{{1300, 750, false}, {"set 0 1280x720"}, resize_reply(1280, 720, 2560, 1440, true)},
        {{2000, 1200, false}, {"set 0 1920x1080"}, resize_reply(1920, 1080, 2560, 1440, true)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto platform = resizable();
    Authorized a(platform);
    // How many mode calls earlier steps have accounted for; what lies beyond is the current
    // step's.
    size_t calls = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = c.steps[i];
      a.run(step.request);
      auto made = platform->mode_calls();
      EXPECT_EQ(std::vector<std::string>(made.begin() + calls, made.end()), step.calls);
      calls = made.size();
      auto replies = a.sent("resize");
      // One reply for each step, also for those that change nothing.
      ASSERT_EQ(replies.size(), i + 1);
      EXPECT_EQ(replies.back(), step.reply);
    }
    // Each request is recorded, changed or not. This call also closes the session, so the mode
    // calls read next include what closing did.
    EXPECT_EQ(a.events("display_mode").size(), c.steps.size());
    // A mode still changed at the end is given back.
    auto made = platform->mode_calls();
    // The last reply decides: if it said changed, closing adds exactly one restore, otherwise no
    // call at all.
    if (c.steps.back().reply["changed"] == true) {
      ASSERT_EQ(made.size(), calls + 1);
      EXPECT_EQ(made.back(), "restore 0");
    } else {
      EXPECT_EQ(made.size(), calls);
    }
  }
}

TEST(SessionDisplays, ResizeWithAllDisplaysSelectedOnlyRecordsTheRequest) {
  auto platform = resizable();
  // Needed for the selection to take effect: without a combined picture, -1 would leave display 0
  // active and the resize would act on it.
  platform->set_combined(Screen{0, 2560, 1440, "All"});
  Authorized a(platform);
  a.run(s::cmd::SelectDisplay{-1});
  a.run(s::cmd::Resize{1280, 720, false});
  EXPECT_TRUE(a.sent("resize").empty());
  EXPECT_TRUE(platform->mode_calls().empty());
  auto events = a.events("display_mode");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["w"], 1280);
  EXPECT_EQ(events[0]["restore"], false);
}

TEST(SessionDisplays, ResizeRestartsTheCaptureAtTheNewSize) {
  vxr::test::clear_log();
  auto platform = resizable();
  Authorized a(platform);
  const auto captures = platform->capture_requests().size();
  a.run(s::cmd::Resize{1300, 750, false});
  auto requests = platform->capture_requests();
  ASSERT_GT(requests.size(), captures);
  // 1300x750 leads to the 1280x720 mode, so the newest capture may not ask for more than 1280
  // across.
  EXPECT_LE(requests.back().max_width, 1280u);
  EXPECT_TRUE(vxr::test::logged("sesja s-1: rozdzielczosc ekranu 0 -> 1280x720 (okno 1300x750)"));
}

TEST(SessionDisplays, AFailedModeChangeStillAnswers) {
  vxr::test::clear_log();
  // The display lists a mode that it then refuses.
  class Refusing : public MemoryPlatform {
   public:
    std::expected<void, std::string> set_display_mode(uint32_t, uint32_t, uint32_t) override {
      return std::unexpected("mode refused");
    }
  };
  auto platform = std::make_shared<Refusing>();
  platform->set_screens({{0, 2560, 1440, "Display 1"}});
  // 1280x720 has to be listed, so that the choice succeeds and the refusal comes from the mode
  // change itself.
  platform->set_modes(0, {{2560, 1440}, {1280, 720}});
  Authorized a(platform);
  a.run(s::cmd::Resize{1300, 750, false});
  // The reply gives the size the display still has, with changed false, so the session has nothing
  // to give back.
  EXPECT_EQ(a.sent("resize").back(), resize_reply(2560, 1440, 2560, 1440, false));
  EXPECT_TRUE(vxr::test::logged("sesja s-1: zmiana rozdzielczosci: mode refused"));
}

// A session holds at most one changed display here. Display 0 goes back to its mode before display
// 1 is changed, and the reply's original size is that of display 1. At the end only display 1 is
// left to restore.
TEST(SessionDisplays, ResizingAnotherDisplayGivesTheFirstBackBeforehand) {
  auto platform = resizable(kTwoScreens);
  Authorized a(platform);
  a.run(s::cmd::Resize{1300, 750, false});
  a.run(s::cmd::SelectDisplay{1});
  a.run(s::cmd::Resize{2000, 1200, false});
  EXPECT_EQ(platform->mode_calls(),
            (std::vector<std::string>{"set 0 1280x720", "restore 0", "set 1 1920x1080"}));
  EXPECT_EQ(a.sent("resize").back(), resize_reply(1920, 1080, 2560, 1440, true));
  a.h.close_for_summary(*a.control);
  EXPECT_EQ(platform->mode_calls().back(), "restore 1");
}

TEST(SessionDisplays, TwoSessionsOnOneDisplayDoNotUndoEachOther) {
  auto platform = resizable();
  auto first = std::make_unique<Authorized>(platform, "s-a");
  auto second = std::make_unique<Authorized>(platform, "s-b");
  first->run(s::cmd::Resize{2000, 1200, false});
  second->run(s::cmd::Resize{1300, 750, false});
  // The second session found the display at 1920x1080, already changed by the first, and reports
  // that as the original size.
  EXPECT_EQ(second->sent("resize").back(), resize_reply(1280, 720, 1920, 1080, true));
  first->h.close_for_summary(*first->control);
  // Closing the first session adds no mode call, because the second still holds the display; its
  // 1280x720 stays.
  EXPECT_EQ(platform->mode_calls(),
            (std::vector<std::string>{"set 0 1920x1080", "set 0 1280x720"}));
  EXPECT_EQ(vxr::core::session::screen_size(*platform, 0),
            (std::pair<uint32_t, uint32_t>{1280, 720}));
  second->h.close_for_summary(*second->control);
  EXPECT_EQ(platform->mode_calls().back(), "restore 0");
  // The last one out brings back 2560x1440, the size before either session, not the 1920x1080 that
  // the second one found.
  EXPECT_EQ(vxr::core::session::screen_size(*platform, 0),
            (std::pair<uint32_t, uint32_t>{2560, 1440}));
}

}  // namespace
