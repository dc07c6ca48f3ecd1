/*
 * Table-driven checks of two helpers that need no display: the text form of an input event and the
 * size a capture is scaled to.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace p = vxr::core::platform;

TEST(InputEventText, MatchesTheLoggedForm) {
  struct Case {
    // Whole numbers keep one decimal, negative zero keeps its sign, and a quote inside a key code
    // comes out escaped.
    p::InputEvent event;
    const char* text;
  } cases[] = {
      {p::MouseMove{0.25, 1.0}, "MouseMove { x: 0.25, y: 1.0 }"},
      {p::MouseMove{0.1, -0.0}, "MouseMove { x: 0.1, y: -0.0 }"},
      {p::MouseButton{0, true}, "MouseButton { button: 0, down: true }"},
      {p::MouseButton{7, false}, "MouseButton { button: 7, down: false }"},
      {p::Wheel{0.0, -3.0}, "Wheel { dx: 0.0, dy: -3.0 }"},
      {p::Key{"Enter", {}, false}, "Key { code: \"Enter\", mods: [], down: false }"},
      {p::Key{"Key\"A", {"Shift", "Ctrl"}, true},
       "Key { code: \"Key\\\"A\", mods: [\"Shift\", \"Ctrl\"], down: true }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p::to_text(c.event), c.text);
  }
}

TEST(CaptureSize, ScalesToMaxWidthAndRoundsToEven) {
  struct Case {
    // ow and oh are the expected size. A limit of 1921 still gives 1920x1200, as odd results go
    // down to even; limits 0 and 1 stop at 2x2, and 4000 never enlarges 1921x1081.
    uint32_t w, h, max, ow, oh;
  } cases[] = {
      {2880, 1800, 1920, 1920, 1200}, {2880, 1800, 1921, 1920, 1200},
      {1920, 1080, 0, 2, 2},          {1920, 1080, 1, 2, 2},
      {1921, 1081, 4000, 1920, 1080}, {1920, 1080, 1920, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.max);
    EXPECT_EQ(p::capture_size(c.w, c.h, c.max), std::make_pair(c.ow, c.oh));
  }
}
