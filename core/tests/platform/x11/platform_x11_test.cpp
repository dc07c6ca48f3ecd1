// The X-free parts of the X11 platform: key and modifier tables, the input
// state machines, screen names, mode choice, the mode record (capture hands
// BGRX over unconverted; the conversion is tested with the video pipeline).
#include "platform/x11/platform_x11.h"

#include "log_capture.h"
#include "temp_dir.h"
#include "platform/x11/capture.h"
#include "platform/x11/input_model.h"
#include "platform/x11/modes.h"
#include "platform/x11/screens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace px = vxr::core::platform_x11;
using namespace std::chrono_literals;

// A name maps to a code only on an exact match: "keya" and "KeyA " with its trailing space give
// nullopt, not the code of KeyA. Several names can share one code, as MetaLeft and OSLeft do with
// 125. The codes follow no arithmetic a caller could rely on: Digit1 is 2 but Digit0 is 11, and
// F12 is 88 while F13 is 183.
TEST(KeyMap, MapsWebKeyNamesToEvdevCodes) {
  struct Case {
    const char* name;
    std::optional<uint16_t> code;
  } cases[] = {
      {"KeyA", 30},         {"KeyZ", 44},          {"Digit0", 11},       {"Digit1", 2},
      {"F1", 59},           {"F12", 88},           {"F13", 183},         {"F20", 190},
      {"Numpad0", 82},      {"NumpadEnter", 96},   {"Enter", 28},        {"NumpadEqual", 117},
      {"Equal", 13},        {"NumpadComma", 121},  {"Comma", 51},        {"ShiftLeft", 42},
      {"MetaLeft", 125},    {"OSLeft", 125},       {"MetaRight", 126},   {"OSRight", 126},
      {"Insert", 110},      {"Help", 110},         {"ContextMenu", 127}, {"IntlBackslash", 86},
      {"VolumeUp", 115},    {"AudioVolumeUp", 115}, {"CapsLock", 58},    {"Escape", 1},
      {"PrintScreen", 99},  {"ScrollLock", 70},    {"Pause", 119},
      {"Fn", std::nullopt}, {"keya", std::nullopt}, {"KeyA ", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(px::evdev_code(c.name), c.code);
  }
  // Fn is a known name without a code, so a nullopt from evdev_code does not by itself mean that
  // the name is unknown. is_key_name tells the two cases apart.
  EXPECT_TRUE(px::is_key_name("Fn"));
  EXPECT_FALSE(px::is_key_name("keya"));
}

TEST(KeyMap, EveryCodeFitsAnXKeycode) {
  // X keycodes are 8..255, so every code must stay below 248.
  for (const char* n : {"F20", "IntlYen", "Lang1", "NumpadComma", "MetaRight", "VolumeMute"}) {
    SCOPED_TRACE(n);
    // The fatal assertion stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(px::evdev_code(n));
    // An X keycode is the evdev code plus 8, so F20 at 190 becomes 198. The uint16_t is promoted
    // to int before the addition, so a code that is too large fails the comparison instead of
    // wrapping.
    EXPECT_LT(*px::evdev_code(n) + 8, 256);
  }
}

// Several names can set the same flag, and a repeated name changes nothing. A name that is not in
// the table, such as "shift" or "Hyper", is skipped without spoiling the rest: {"Hyper", "Shift",
// "Shift"} still gives shift alone.
TEST(ModifierFlags, AcceptsExactNamesOnly) {
  using M = px::Modifiers;
  struct Case {
    std::vector<std::string> names;
    // Positional values run shift, control, option, the Meta/Cmd flag, caps lock. AltGraph sets
    // level3 and leaves option clear, so it is not treated as another spelling of Alt. Reordering
    // the fields of Modifiers would silently change what these rows mean.
    M want;
  } cases[] = {
      {{}, M{}},
      {{"Control", "Shift"}, M{true, true, false, false, false}},
      {{"Ctrl"}, M{false, true, false, false, false}},
      {{"Alt"}, M{false, false, true, false, false}},
      {{"Option"}, M{false, false, true, false, false}},
      {{"AltGraph"}, M{.level3 = true}},
      {{"Alt", "AltGraph"}, M{.option = true, .level3 = true}},
      {{"Meta"}, M{false, false, false, true, false}},
      {{"Cmd"}, M{false, false, false, true, false}},
      {{"Command"}, M{false, false, false, true, false}},
      {{"OS"}, M{false, false, false, true, false}},
      {{"CapsLock"}, M{false, false, false, false, true}},
      {{"shift"}, M{}},
      {{"Hyper", "Shift", "Shift"}, M{true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(px::modifier_flags(c.names), c.want);
  }
}

// key_sequence compares the wanted modifiers with the keyboard state and returns the steps to
// send. Modifiers that differ are corrected before the key and restored after it in reverse order:
// with both shifts and control held but none wanted, they go up as 42, 54, 29 and come back as 29,
// 54, 42. Caps lock is the exception, since it is tapped and not restored.
TEST(KeySequence, PressesAndReleasesModifiersAroundTheKeyAndGivesThemBack) {
  using S = px::KeyStep;
  using M = px::Modifiers;
  // These are evdev codes, before the offset of 8 that makes them X keycodes.
  constexpr uint16_t A = 30, LSHIFT = 42, RSHIFT = 54, LCTRL = 29, LALT = 56, RALT = 100, LVL3 = 84,
                     CAPS = 58, NUM = 69;
  struct Case {
    const char* what;
    uint16_t key;
    bool down;
    // The state wanted for this one key. Either physical key can satisfy it: a held right shift
    // serves a wanted shift, so no left shift is added.
    M wanted;
    // down lists the keys now pressed, session_held those of them that the viewer pressed, and
    // level3 the layout's level-3 keys in order of preference. A held modifier that is not wanted
    // is lifted only if it is not in session_held: the same right Alt stays down in one row and is
    // released and pressed again in another.
    px::KeyboardState kb;
    // An empty list means that nothing is to be sent. That is the result for a modifier or lock
    // key pressed while already down, since a second press of caps lock would toggle it. An
    // ordinary key in that state gets a release first and then a new press, with the modifier
    // fixes placed between the two.
    std::vector<S> steps;
  } cases[] = {
      {"nothing to fix", A, true, M{}, {}, {{A, true}}},
      {"shift added", A, true, M{.shift = true}, {}, {{LSHIFT, true}, {A, true}, {LSHIFT, false}}},
      {"shift held already", A, true, M{.shift = true}, {.down = {RSHIFT}}, {{A, true}}},
      {"held keys released and given back", A, false, M{}, {.down = {LSHIFT, RSHIFT, LCTRL}},
       {{LSHIFT, false}, {RSHIFT, false}, {LCTRL, false}, {A, false},
        {LCTRL, true}, {RSHIFT, true}, {LSHIFT, true}}},
      {"control and alt added", A, true, M{.control = true, .option = true}, {},
       {{LCTRL, true}, {LALT, true}, {A, true}, {LALT, false}, {LCTRL, false}}},
      // the lock becomes the viewer's and stays so: one tap, none after
      {"caps lock on for the key and left on", A, true, M{.caps_lock = true}, {},
       {{CAPS, true}, {CAPS, false}, {A, true}}},
      {"caps lock off for the key and left off", A, true, M{}, {.caps_locked = true},
       {{CAPS, true}, {CAPS, false}, {A, true}}},
      {"a release leaves the lock alone", A, false, M{}, {.caps_locked = true}, {{A, false}}},
      {"caps lock as the viewer's: no tap", A, true, M{.shift = true, .caps_lock = true},
       {.caps_locked = true}, {{LSHIFT, true}, {A, true}, {LSHIFT, false}}},
      {"a shift press stays held", LSHIFT, true, M{.shift = true}, {}, {{LSHIFT, true}}},
      {"a shift release is not undone", LSHIFT, false, M{}, {.down = {LSHIFT}}, {{LSHIFT, false}}},
      {"other modifiers still fixed around a modifier key", LSHIFT, true,
       M{.shift = true, .control = true}, {}, {{LCTRL, true}, {LSHIFT, true}, {LCTRL, false}}},
      {"caps lock key toggles on its own", CAPS, true, M{}, {.caps_locked = true}, {{CAPS, true}}},
      // a modifier the viewer holds is not taken away from its letters
      {"the viewer's AltGr stays down under a letter sent without it", A, true, M{},
       {.down = {RALT}, .session_held = {RALT}}, {{A, true}}},
      {"the host user's Alt still goes", A, true, M{}, {.down = {RALT}}, {{RALT, false}, {A, true}, {RALT, true}}},
      {"AltGraph held as the level-3 shift", A, true, M{.level3 = true},
       {.down = {RALT}, .session_held = {RALT}, .level3 = {RALT, LVL3}}, {{A, true}}},
      {"AltGraph added with the layout's first level-3 key", A, true, M{.level3 = true},
       {.level3 = {RALT, LVL3}}, {{RALT, true}, {A, true}, {RALT, false}}},
      {"AltGraph where the layout has no level-3 key", A, true, M{.level3 = true}, {}, {{A, true}}},
      {"a right Alt that is Alt and level 3 serves Alt", A, true, M{.option = true},
       {.down = {RALT}, .level3 = {RALT}}, {{A, true}}},
      {"a right Alt that is Alt and level 3 serves level 3", A, true, M{.level3 = true},
       {.down = {RALT}, .level3 = {RALT}}, {{A, true}}},
      // the viewer's auto-repeat: a press of a key down already
      {"a repeat is a release and a press", A, true, M{}, {.down = {A}}, {{A, false}, {A, true}}},
      {"a repeat with shift fixed", A, true, M{.shift = true}, {.down = {A}},
       {{A, false}, {LSHIFT, true}, {A, true}, {LSHIFT, false}}},
      {"a release of a key down is one release", A, false, M{}, {.down = {A}}, {{A, false}}},
      {"a held shift does not repeat", LSHIFT, true, M{.shift = true}, {.down = {LSHIFT}}, {}},
      {"a held caps lock does not lock again", CAPS, true, M{.caps_lock = true},
       {.down = {CAPS}, .caps_locked = true}, {}},
      {"a held num lock does not toggle again", NUM, true, M{}, {.down = {NUM}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole vectors are compared, so a step that is extra, missing or out of order fails the case.
    EXPECT_EQ(px::key_sequence(c.key, c.down, c.wanted, c.kb), c.steps);
  }
}

// A fraction is clamped to 0..1 and scaled by the size less one, so 1 lands on the last pixel and
// not one past it: 0.5 of 1920 gives 0.5 * 1919 = 959.5, to which the display's origin of 100 is
// added. NaN counts as 0, and each axis is handled on its own, so a bad x leaves y intact.
TEST(InputState, MovesLandInsideTheDisplay) {
  const px::Bounds b{100, 50, 1920, 1080};
  struct Case {
    double x, y;
    px::Point want;
  } cases[] = {
      {0, 0, {100, 50}},
      {1, 1, {100 + 1919, 50 + 1079}},
      {-0.5, 7, {100, 50 + 1079}},
      {0.5, 0.5, {100 + 959.5, 50 + 539.5}},
      {std::nan(""), 1, {100, 50 + 1079}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    px::InputState s;
    EXPECT_EQ(s.move(b, c.x, c.y).to, c.want);
  }
}

TEST(InputState, APressBeforeAnyMoveIsAtTheDisplayCentre) {
  px::InputState s;
  const auto p = s.button({0, 0, 1920, 1080}, 0, true, px::InputState::Clock::now());
  // The starting point is half the full size, 1920 / 2 = 960. A move to 0.5 would give 959.5
  // instead, because moves scale by the size less one.
  EXPECT_EQ(p.at, (px::Point{960, 540}));
}

// A second press continues the count only if it comes less than 500 ms after the first, less than
// 4 pixels away and with the same button. Both limits are exclusive: 500 ms and 4 pixels each
// start again at 1, while 3.9 pixels still counts as a double click.
TEST(InputState, CountsClicksByTimeDistanceAndButton) {
  using Clock = px::InputState::Clock;
  const px::Bounds b{0, 0, 1000, 1000};
  struct Case {
    const char* what;
    // Measured from press to press; the first release falls 50 ms into it.
    std::chrono::milliseconds gap;
    double move_between;  // pixels to the right
    uint8_t second_button;
    uint64_t first, second;
  } cases[] = {
      {"double click", 300ms, 0, 0, 1, 2},
      {"too slow", 600ms, 0, 0, 1, 1},
      {"just too slow", 500ms, 0, 0, 1, 1},
      {"moved 4 pixels", 300ms, 4, 0, 1, 1},
      {"moved 3.9 pixels", 300ms, 3.9, 0, 1, 2},
      {"other button", 300ms, 0, 2, 1, 1},
      {"button 7 is the right button", 300ms, 0, 7, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    px::InputState s;
    // 999 pixels wide: 0.5 is x = 499.5, so 3.9 more is a fraction of 3.9/999.
    s.move(b, 0.5, 0.5);
    // Made-up time points let the cases set exact gaps without sleeping or depending on the real
    // clock.
    const auto t0 = Clock::time_point{} + 10s;
    const auto p1 = s.button(b, 0, true, t0);
    const auto r1 = s.button(b, 0, false, t0 + 50ms);
    // Without a move the second press reuses the stored position, so the distance is zero.
    if (c.move_between) s.move(b, 0.5 + c.move_between / 999, 0.5);
    const auto p2 = s.button(b, c.second_button, true, t0 + c.gap);
    const auto r2 = s.button(b, c.second_button, false, t0 + c.gap + 50ms);
    EXPECT_EQ(p1.click_count, c.first);
    // A release repeats the count of its press and does not advance it, so both halves of a click
    // agree.
    EXPECT_EQ(r1.click_count, c.first);
    EXPECT_EQ(p2.click_count, c.second);
    EXPECT_EQ(r2.click_count, c.second);
  }
}

// Only presses advance the count, even with no release between them, and it does not stop at
// three. Each gap is taken from the previous press: the third comes 400 ms after the first but 200
// ms after the second.
TEST(InputState, TripleClickAndClockGoingBack) {
  using Clock = px::InputState::Clock;
  const px::Bounds b{0, 0, 100, 100};
  px::InputState s;
  const auto t0 = Clock::time_point{} + 10s;
  EXPECT_EQ(s.button(b, 0, true, t0).click_count, 1u);
  EXPECT_EQ(s.button(b, 0, true, t0 + 200ms).click_count, 2u);
  EXPECT_EQ(s.button(b, 0, true, t0 + 400ms).click_count, 3u);
  EXPECT_EQ(s.button(b, 0, false, t0 + 450ms).click_count, 3u);
  // A press stamped before the last one counts as no time at all.
  EXPECT_EQ(s.button(b, 0, true, t0).click_count, 4u);
}

// Slots are 0 for left, 1 for middle and 2 for right, and higher button numbers fall into slot 2.
// The drag slot comes from this fixed priority and not from the order of pressing: right and then
// left still reports 0.
TEST(InputState, DragsReportLeftOverRightOverMiddle) {
  const px::Bounds b{0, 0, 100, 100};
  const auto now = px::InputState::Clock::now();
  struct Case {
    const char* what;
    std::vector<uint8_t> pressed;
    std::optional<uint8_t> drag;
  } cases[] = {
      {"no button", {}, std::nullopt},
      {"left", {0}, 0},
      {"left and right", {2, 0}, 0},
      {"right", {2}, 2},
      {"middle", {1}, 1},
      {"middle and right", {1, 2}, 2},
      {"button 9 as right", {9}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    px::InputState s;
    for (uint8_t btn : c.pressed) s.button(b, btn, true, now);
    EXPECT_EQ(s.move(b, 0.2, 0.2).drag_slot, c.drag);
  }
  // A release clears the button, so the next move is a plain move again.
  px::InputState s;
  s.button(b, 0, true, now);
  s.button(b, 0, false, now);
  EXPECT_EQ(s.move(b, 0.3, 0.3).drag_slot, std::nullopt);
}

// NaN becomes 0 and huge values stop at the int32_t limits. The limiting has to come before the
// conversion, because converting an out-of-range double to an integer is undefined behaviour in
// C++.
TEST(Wheel, RoundsPixelsHalfAwayFromZero) {
  struct Case {
    double in;
    int32_t out;
  } cases[] = {
      {2.5, 3}, {-2.5, -3}, {0.49, 0}, {-0.49, 0}, {0, 0}, {std::nan(""), 0},
      {1e12, std::numeric_limits<int32_t>::max()}, {-1e12, std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(px::wheel_pixels(c.in), c.out);
  }
}

TEST(Wheel, AccumulatesPixelsIntoButtonClicks) {
  using C = px::WheelAccumulator::Clicks;
  // One accumulator serves the whole test, so each result depends on the calls before it. A click
  // is worth 50 pixels, and the remainder is kept for each axis.
  px::WheelAccumulator acc;
  // Down is button 5, up 4, right 7, left 6.
  EXPECT_EQ(acc.add(0, 100), (std::vector<C>{{5, 2}}));
  EXPECT_EQ(acc.add(0, -50), (std::vector<C>{{4, 1}}));
  EXPECT_EQ(acc.add(50, 0), (std::vector<C>{{7, 1}}));
  // Two clicks use up 100 of the 120 pixels, which leaves 20 to the left.
  EXPECT_EQ(acc.add(-120, 0), (std::vector<C>{{6, 2}}));
  // Small steps add up; 2.5 counts as 3 pixels.
  EXPECT_TRUE(acc.add(0, 30).empty());
  // Each step is rounded before it is added: 17.5 becomes 18, so the sum is 48 and still short of
  // a click. The next step adds 3, which makes 51: one click with 1 pixel left over.
  EXPECT_TRUE(acc.add(0, 17.5).empty());
  EXPECT_EQ(acc.add(0, 2.5), (std::vector<C>{{5, 1}}));
  EXPECT_TRUE(acc.add(0, 0.49).empty());
  // A turn drops what was left over in the old direction.
  EXPECT_TRUE(acc.add(0, 45).empty());
  // The 46 pixels gathered downwards are dropped first. Had they been kept, the sum would be -4
  // and no click would come out.
  EXPECT_EQ(acc.add(0, -50), (std::vector<C>{{4, 1}}));
  // Vertical clicks are listed before horizontal ones. The 20 pixels left over from the earlier
  // leftward scroll no longer count: 60 to the right gives a click, where 60 - 20 = 40 would not.
  EXPECT_EQ(acc.add(60, 110), (std::vector<C>{{5, 2}, {7, 1}}));
}

// Built-in panels are recognised by how the output name starts, whatever its case, and their
// position is ignored. Other outputs, even one with an empty name, are numbered from the
// zero-based position plus one.
TEST(ScreenName, NamesLaptopPanelsBuiltIn) {
  struct Case {
    const char* output;
    uint32_t pos;
    const char* name;
  } cases[] = {
      {"eDP-1", 0, "Built-in Display"}, {"LVDS1", 1, "Built-in Display"},
      {"DSI-1", 0, "Built-in Display"}, {"edp", 0, "Built-in Display"},
      {"HDMI-1", 1, "Display 2"},       {"DP-1", 0, "Display 1"},
      {"screen", 0, "Display 1"},       {"", 2, "Display 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(px::screen_name(c.output, c.pos), c.name);
  }
}

// Sizes are sorted by width and then by height, so 1280x720 comes before 1280x1024. Modes that
// differ only in rate collapse into one entry.
TEST(DisplayModes, ListsEachSizeOnceInOrder) {
  const std::vector<px::ModeInfo> modes = {
      {1, 1920, 1080, 60}, {2, 1920, 1080, 50}, {3, 1280, 1024, 60},
      {4, 1280, 720, 60},  {5, 800, 600, 60},   {6, 1280, 720, 30},
  };
  EXPECT_EQ(px::distinct_sizes(modes),
            (std::vector<vxr::core::platform::DisplayMode>{
                {800, 600}, {1280, 720}, {1280, 1024}, {1920, 1080}}));
  EXPECT_TRUE(px::distinct_sizes({}).empty());
}

// The size must match exactly, so 1024x768 gives no mode rather than a near one; the rate only
// ranks modes of that size. A mode with rate 0 can still be chosen when it is the sole one, as id
// 5 is.
TEST(DisplayModes, ChoosesTheNearestRateAndTheLastOfEqualOnes) {
  const std::vector<px::ModeInfo> modes = {
      {1, 1920, 1080, 30}, {2, 1920, 1080, 59.94}, {3, 1920, 1080, 60}, {4, 1920, 1080, 75},
      {5, 1280, 720, 0},
  };
  struct Case {
    uint32_t w, h;
    double rate;
    std::optional<unsigned long> id;
  } cases[] = {
      {1920, 1080, 60, 3},     // 59.94 and 60 are equally near: the later wins
      {1920, 1080, 74, 4},     {1920, 1080, 20, 1},
      {1280, 720, 60, 5},      {1024, 768, 60, std::nullopt},
      {1920, 1080, std::nan(""), 4},  // no usable distance: all equal, the last wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.rate);
    const auto m = px::choose_mode(modes, c.w, c.h, c.rate);
    EXPECT_EQ(m ? std::optional(m->id) : std::nullopt, c.id);
  }
}

TEST(ModeRecord, KeepsOriginalsAcrossRunsAndSetsBadFilesAside) {
  vxr::test::TempDir dir;
  const auto path = dir / "display_modes.json";
  px::ModeRecord rec(path);
  // A file that does not exist yet loads as an empty record, not as an error.
  EXPECT_TRUE(rec.load().empty());
  rec.save({{"HDMI-1", {"HDMI-1", 1920, 1080, 60, 77}}, {"eDP-1", {"eDP-1", 2880, 1800, 0, 5}}});
  // A new object does the reading, so the values must have come from the file and not from memory
  // kept in rec.
  const auto back = px::ModeRecord(path).load();
  // Fatal, because the lines below index into the result.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].output, "HDMI-1");
  EXPECT_EQ(back[0].width, 1920u);
  EXPECT_EQ(back[0].height, 1080u);
  EXPECT_EQ(back[0].refresh, 60);
  EXPECT_EQ(back[0].mode, 77u);
  EXPECT_EQ(back[1].output, "eDP-1");
  // Saving an empty record removes the file instead of writing an empty list.
  rec.save({});
  EXPECT_FALSE(std::filesystem::exists(path));

  // This is valid JSON, but output is a number where a name is needed, so the check goes beyond
  // syntax.
  dir.write("display_modes.json", "{\"outputs\": [ {\"output\": 3} ]}");
  EXPECT_TRUE(rec.load().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The rejected file is renamed and not deleted, so its contents can still be inspected while the
  // original path is free for the next save.
  EXPECT_TRUE(std::filesystem::exists(dir / "display_modes.json.bad"));
}
