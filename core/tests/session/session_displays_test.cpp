/*
 * Checks the display helpers without a session: looking up a screen's size, building the
 * "displays" message, and the counted holds on the desktop picture and on display modes. A hold is
 * counted in the platform object itself. The first holder makes the change, later holders add to
 * the count, and only the release that brings it to zero undoes the change.
 */
#include "session/displays.h"

#include "memory_platform.h"

#include <gtest/gtest.h>

namespace vxr::core::session {
namespace {

// Has a combined picture whatever its screen list is, unlike the plain MemoryPlatform used beside
// it.
class CombinedPlatform : public test::MemoryPlatform {
 public:
  std::optional<platform::Screen> combined_screen() override {
    return platform::Screen{0, 3840, 1080, "All"};
  }
};

TEST(ScreenSize, ByIndexCombinedOrDefault) {
  auto p = std::make_shared<test::MemoryPlatform>();
  // Neither size is 1920x1080, so the fallback can be told apart: it is returned for index 2, past
  // the end of the list, and for -1 on a platform with no combined picture.
  p->set_screens({{0, 2560, 1440, "Display 1"}, {1, 1280, 1024, "Display 2"}});
  CombinedPlatform c;
  struct Case {
    platform::Platform* platform;
    int32_t display;
    std::pair<uint32_t, uint32_t> size;
  };
  const Case cases[] = {
      {p.get(), 0, {2560, 1440}}, {p.get(), 1, {1280, 1024}}, {p.get(), 2, {1920, 1080}},
      {p.get(), -1, {1920, 1080}}, {&c, -1, {3840, 1080}},     {&c, 0, {1920, 1080}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.display);
    EXPECT_EQ(screen_size(*cs.platform, cs.display), cs.size);
  }
}

TEST(DisplaysMsg, ActiveIsNullWhenAllAreShown) {
  CombinedPlatform p;
  p.set_screens({{0, 1920, 1080, "Display 1"}});
  // Compares the whole text, so the names and order of the fields are fixed here as well.
  EXPECT_EQ(displays_msg(p, 0).to_json(),
            R"({"t":"displays","screens":[{"id":0,"w":1920,"h":1080,"name":"Display 1"}],)"
            R"("active":0,"all":false,"all_supported":true})");
  auto all = std::get<proto::HostMsg::Displays>(displays_msg(p, -1).body);
  EXPECT_FALSE(all.active);
  EXPECT_TRUE(all.all);
  test::MemoryPlatform plain;
  EXPECT_FALSE(std::get<proto::HostMsg::Displays>(displays_msg(plain, 0).body).all_supported);
}

TEST(DesktopPictureHolds, HiddenOnceRestoredByTheLastHolder) {
  auto p = std::make_shared<test::MemoryPlatform>();
  ASSERT_TRUE(p->acquire());
  ASSERT_TRUE(p->acquire());
  // Two holders, yet the picture was hidden once: the second acquire only counts.
  EXPECT_EQ(p->wallpaper_hidden(), 1);
  EXPECT_EQ(p->hide_calls(), 1);
  p->release();
  EXPECT_EQ(p->wallpaper_hidden(), 1);
  p->release();
  EXPECT_EQ(p->wallpaper_hidden(), 0);
  p->release();  // no hold: nothing
  EXPECT_EQ(p->wallpaper_hidden(), 0);
  ASSERT_TRUE(p->acquire());  // hidden again by the next first holder
  EXPECT_EQ(p->hide_calls(), 2);
  EXPECT_EQ(p->wallpaper_hidden(), 1);
}

// A picture that can't be hidden, to see what acquire() does with the error.
class FailingWallpaper : public test::MemoryPlatform {
 public:
  std::expected<void, std::string> hide() override {
    return std::unexpected("obraz nie jest jednolity");
  }
};

TEST(DesktopPictureHolds, FailedHideCountsNothing) {
  auto p = std::make_shared<FailingWallpaper>();
  auto r = p->acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "obraz nie jest jednolity");
  // The failed acquire left no hold, so this release has nothing to undo.
  p->release();
  EXPECT_EQ(p->wallpaper_hidden(), 0);
}

// Each picture counts its own holds: one of another host, or a new one where
// a dropped one lived (a host torn down while its picture was held), starts
// with none and is hidden by its first holder.
TEST(DesktopPictureHolds, EachPictureCountsItsOwnHolds) {
  auto other = std::make_shared<test::MemoryPlatform>();
  // Repeated because a new object often gets the memory of the one just freed. A count kept by
  // address would carry over and show up in some round.
  for (int i = 0; i < 20; ++i) {
    auto dropped = std::make_shared<test::MemoryPlatform>();
    ASSERT_TRUE(dropped->acquire());
    dropped.reset();
    auto next = std::make_shared<test::MemoryPlatform>();
    ASSERT_TRUE(next->acquire());
    ASSERT_TRUE(other->acquire());
    EXPECT_EQ(next->hide_calls(), 1);
    EXPECT_EQ(next->wallpaper_hidden(), 1);
    next->release();
    EXPECT_EQ(next->wallpaper_hidden(), 0);
  }
  // Taken twenty times and not released in between, so it was hidden only on the first.
  EXPECT_EQ(other->hide_calls(), 1);
  EXPECT_EQ(other->wallpaper_hidden(), 1);
}

// The last argument of change_held_mode tells a new holder (true) from a further change by one
// that already holds (false). The three successful changes therefore make two holds: the first
// release returns false and leaves the mode alone, the second restores it and returns true.
TEST(DisplayModeHolds, TwoSessionsOnOneDisplayRestoreOnlyAtTheLastRelease) {
  auto p = std::make_shared<test::MemoryPlatform>();
  p->set_screens({{0, 2560, 1440, "Display 1"}, {1, 1920, 1080, "Display 2"}});
  p->set_modes(0, {{2560, 1440}, {1920, 1080}, {1280, 720}});
  EXPECT_FALSE(p->release_held_mode(0));  // no hold: nothing
  EXPECT_EQ(p->change_held_mode(0, 1000, 700, true).error(), "mode not available");
  EXPECT_FALSE(p->release_held_mode(0));  // the failed change held nothing
  ASSERT_TRUE(p->change_held_mode(0, 1920, 1080, true));
  ASSERT_TRUE(p->change_held_mode(0, 1280, 720, true));
  ASSERT_TRUE(p->change_held_mode(0, 1920, 1080, false));  // a holder's next change
  EXPECT_FALSE(p->release_held_mode(1));                   // another display: nothing
  EXPECT_FALSE(p->release_held_mode(0));
  // The latest change counts, whichever holder made it.
  EXPECT_EQ(screen_size(*p, 0), (std::pair<uint32_t, uint32_t>{1920, 1080}));
  EXPECT_TRUE(p->release_held_mode(0));
  EXPECT_EQ(screen_size(*p, 0), (std::pair<uint32_t, uint32_t>{2560, 1440}));
  EXPECT_FALSE(p->release_held_mode(0));
  // The refused 1000x700 is in the list too: the platform was asked, but no hold came of it.
  const std::vector<std::string> calls{"set 0 1000x700", "set 0 1920x1080", "set 0 1280x720",
                                       "set 0 1920x1080", "restore 0"};
  EXPECT_EQ(p->mode_calls(), calls);
}

// A platform of an earlier host start that was dropped with a display held
// leaves nothing for the next one: its first holder's release restores.
TEST(DisplayModeHolds, EachPlatformCountsItsOwnHolds) {
  for (int i = 0; i < 20; ++i) {
    auto dropped = std::make_shared<test::MemoryPlatform>();
    dropped->set_screens({{0, 2560, 1440, "Display 1"}});
    dropped->set_modes(0, {{2560, 1440}, {1280, 720}});
    ASSERT_TRUE(dropped->change_held_mode(0, 1280, 720, true));
    // Dropped with its hold still open. If that count outlived the object, the next platform's
    // only release would not be the last one and would return false.
    dropped.reset();
    auto next = std::make_shared<test::MemoryPlatform>();
    next->set_screens({{0, 2560, 1440, "Display 1"}});
    next->set_modes(0, {{2560, 1440}, {1280, 720}});
    ASSERT_TRUE(next->change_held_mode(0, 1280, 720, true));
    EXPECT_TRUE(next->release_held_mode(0));
    EXPECT_EQ(screen_size(*next, 0), (std::pair<uint32_t, uint32_t>{2560, 1440}));
  }
}

}  // namespace
}  // namespace vxr::core::session
