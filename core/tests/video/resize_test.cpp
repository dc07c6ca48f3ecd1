/*
 * Checks how a display mode is chosen for a window: the largest that fits inside it, with modes
 * off the display's aspect counted at 0.6 of their area, and none when the window already holds
 * the display.
 */
#include "video/resize.h"

#include <gtest/gtest.h>

namespace rs = vxr::core::resize;

TEST(ChooseMode, PicksTheLargestFittingModeFavouringTheDisplayAspect) {
  const std::vector<rs::DisplayMode> modes{{1920, 1080}, {1680, 1050}, {1280, 720}, {1024, 768}, {800, 600}};
  struct Case {
    const char* name;
    std::vector<rs::DisplayMode> modes;
    uint32_t ww, wh;
    std::optional<rs::DisplayMode> want;
  } cases[] = {
      // 1280×720 (16:9, 921600) beats 1024×768 (786432 · 0.6 = 471859.2).
      {"1700x1000 window", modes, 1700, 1000, rs::DisplayMode{1280, 720}},
      {"window holds the display", modes, 2560, 1440, std::nullopt},
      {"window larger than the display", modes, 3000, 2000, std::nullopt},
      {"window below 800x600", modes, 799, 599, std::nullopt},
      {"only the width is short", modes, 2000, 1440, rs::DisplayMode{1920, 1080}},
      {"off-aspect only", {{1024, 768}, {800, 600}}, 1700, 1000, rs::DisplayMode{1024, 768}},
      {"equal scores: the later wins", {{1280, 720}, {1280, 720}, {800, 600}}, 1700, 1000,
       rs::DisplayMode{1280, 720}},
      {"no modes", {}, 1700, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rs::choose_mode(c.modes, c.ww, c.wh, 2560, 1440), c.want);
  }
  EXPECT_EQ(rs::choose_mode(modes, 1000, 700, 1200, 0), std::nullopt);  // height 0 divides as 1
}
