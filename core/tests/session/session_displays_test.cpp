#include "session/displays.h"

#include "memory_platform.h"

#include <gtest/gtest.h>

namespace vxr::core::session {
namespace {

class CombinedPlatform : public test::MemoryPlatform {
 public:
  std::optional<platform::Screen> combined_screen() override {
    return platform::Screen{0, 3840, 1080, "All"};
  }
};

TEST(ScreenSize, ByIndexCombinedOrDefault) {
  auto p = std::make_shared<test::MemoryPlatform>();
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
  EXPECT_EQ(displays_msg(p, 0).to_json(),
            R"({"t":"displays","screens":[{"id":0,"w":1920,"h":1080,"name":"Display 1"}],)"
            R"("active":0,"all":false,"all_supported":true})");
  auto all = std::get<proto::HostMsg::Displays>(displays_msg(p, -1).body);
  EXPECT_FALSE(all.active);
  EXPECT_TRUE(all.all);
  test::MemoryPlatform plain;
  EXPECT_FALSE(std::get<proto::HostMsg::Displays>(displays_msg(plain, 0).body).all_supported);
}

TEST(WallpaperRegister, HiddenOnceRestoredByTheLastHolder) {
  auto p = std::make_shared<test::MemoryPlatform>();
  EXPECT_FALSE(desktop_changes_held());
  ASSERT_TRUE(wallpaper_acquire(p));
  ASSERT_TRUE(wallpaper_acquire(p));
  EXPECT_EQ(p->wallpaper_hidden(), 1);
  wallpaper_release(p);
  EXPECT_EQ(p->wallpaper_hidden(), 1);
  EXPECT_TRUE(desktop_changes_held());
  wallpaper_release(p);
  EXPECT_EQ(p->wallpaper_hidden(), 0);
  EXPECT_FALSE(desktop_changes_held());
  wallpaper_release(p);  // no hold: nothing
  EXPECT_EQ(p->wallpaper_hidden(), 0);
}

class FailingWallpaper : public test::MemoryPlatform {
 public:
  std::expected<void, std::string> hide() override {
    return std::unexpected("obraz nie jest jednolity");
  }
};

TEST(WallpaperRegister, FailedHideCountsNothing) {
  auto p = std::make_shared<FailingWallpaper>();
  auto r = wallpaper_acquire(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "obraz nie jest jednolity");
  wallpaper_release(p);
  EXPECT_EQ(p->wallpaper_hidden(), 0);
}

TEST(ModeRegister, TwoSessionsOnOneDisplayRestoreOnlyAtTheLastRelease) {
  auto p = std::make_shared<test::MemoryPlatform>();
  p->set_screens({{0, 2560, 1440, "Display 1"}});
  p->set_modes(0, {{2560, 1440}, {1920, 1080}, {1280, 720}});
  ASSERT_TRUE(p->set_display_mode(0, 1920, 1080));
  mode_hold(p, 0);
  ASSERT_TRUE(p->set_display_mode(0, 1280, 720));
  mode_hold(p, 0);
  EXPECT_FALSE(mode_release(p, 0));
  EXPECT_EQ(screen_size(*p, 0), (std::pair<uint32_t, uint32_t>{1280, 720}));
  EXPECT_TRUE(desktop_changes_held());
  EXPECT_TRUE(mode_release(p, 0));
  EXPECT_FALSE(desktop_changes_held());
  EXPECT_EQ(screen_size(*p, 0), (std::pair<uint32_t, uint32_t>{2560, 1440}));
}

}  // namespace
}  // namespace vxr::core::session
