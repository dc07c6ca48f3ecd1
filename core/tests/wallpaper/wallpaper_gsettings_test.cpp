// The GNOME back end against the real org.gnome.desktop.background schema
// (gsettings-desktop-schemas) on GIO's in-memory settings back end.
#include "wallpaper/wallpaper.h"

#include "log_capture.h"
#include "runtime/process_info.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
namespace wp = vxr::core::wallpaper;

namespace {

// Before anything touches GIO: never the user's real dconf database.
const bool kMemoryBackend = setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

// Each test gets a folder of its own for pictures and the state file. The settings back end is
// shared by the whole process, so the code under test and settings_ see the same values, and a
// test sets both keys before it relies on them.
class GnomeBackground : public testing::Test {
 protected:
  void SetUp() override {
    // Stops before the fixture opens any settings if the variable could not be set, so that no
    // test writes to the user's own.
    ASSERT_TRUE(kMemoryBackend);
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vxr-gsettings-" + std::to_string(rd()));
    fs::create_directories(dir_ / "pics");
    state_ = dir_ / "wallpaper.json";
    // GLib ends the whole process when this schema isn't installed, so the schema package must be
    // present for these tests to run.
    settings_ = g_settings_new(wp::kGnomeBackgroundSchema);
    vxr::test::clear_log();
  }
  void TearDown() override {
    g_object_unref(settings_);
    fs::remove_all(dir_);
  }

  std::string picture(const std::string& name) {
    fs::path p = dir_ / "pics" / name;
    // The stream is a temporary and closes at the end of the statement, so the file is on disk
    // before its URI is used. One byte is enough: hide accepts it without a real image inside.
    std::ofstream(p) << "x";
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out(uri);
    g_free(uri);
    return out;
  }
  void set(const char* key, const std::string& value) {
    ASSERT_TRUE(g_settings_set_string(settings_, key, value.c_str()));
  }
  std::string get(const char* key) {
    gchar* v = g_settings_get_string(settings_, key);
    std::string out(v);
    g_free(v);
    return out;
  }
  // Joined without escaping, unlike picture(), so it matches only while the temporary path needs
  // none.
  std::string plain_uri() { return "file://" + (dir_ / "vxr-wallpaper.png").string(); }

  fs::path dir_, state_;
  GSettings* settings_ = nullptr;
  vxr::core::runtime::Runner runner_{vxr::core::runtime::private_thread()};
};

}  // namespace

TEST_F(GnomeBackground, HidesAndRestoresLightAndDarkPictures) {
  const std::string light = picture("light day.jpg");  // escaped as %20 in the URI
  const std::string dark = picture("dark.png");
  set("picture-uri", light);
  set("picture-uri-dark", dark);
  auto desk = wp::gsettings_desktop();

  ASSERT_TRUE(wp::hide(state_, *desk, runner_));
  EXPECT_EQ(get("picture-uri"), plain_uri());
  EXPECT_EQ(get("picture-uri-dark"), plain_uri());
  // The log counts the light and dark keys as two screens.
  EXPECT_TRUE(vxr::test::logged("tapeta ukryta na 2 ekranach"));

  wp::DesktopBackend backend(*desk, runner_);
  // Writes the addresses saved by hide back to both keys and deletes the state file, so nothing is
  // owed any more.
  wp::restore_pending(state_, backend);
  EXPECT_EQ(get("picture-uri"), light);
  EXPECT_EQ(get("picture-uri-dark"), dark);
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(GnomeBackground, DebianSlideshowIsSavedAndRestoredExactly) {
  // Debian's desktop-base points both keys at an XML slideshow; its address
  // brings the slideshow back as it was.
  const std::string slideshow = picture("desktop-background.xml");
  set("picture-uri", slideshow);
  set("picture-uri-dark", slideshow);
  auto desk = wp::gsettings_desktop();
  ASSERT_TRUE(wp::hide(state_, *desk, runner_));
  EXPECT_EQ(get("picture-uri"), plain_uri());
  wp::DesktopBackend backend(*desk, runner_);
  wp::restore_pending(state_, backend);
  EXPECT_EQ(get("picture-uri"), slideshow);
  EXPECT_EQ(get("picture-uri-dark"), slideshow);
}

// Hiding is all or nothing: the dark key names an existing file in both cases, yet one unusable
// light key stops the change of either. With no state file left, a later start has nothing to
// restore.
TEST_F(GnomeBackground, MissingPictureOrEmptyKeyChangesNothing) {
  struct Case {
    const char* name;
    std::string light;
  } cases[] = {{"file gone", "file:///usr/share/backgrounds/none-such.webp"}, {"empty key", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dark = picture("dark.png");
    set("picture-uri", c.light);
    set("picture-uri-dark", dark);
    auto desk = wp::gsettings_desktop();
    auto r = wp::hide(state_, *desk, runner_);
    ASSERT_FALSE(r);
    // The error lists both keys in order, light first, with an unset one as None.
    std::string first = c.light.empty() ? "None" : "Some(\"" + c.light + "\")";
    EXPECT_EQ(r.error(), "tapeta nie jest zwyklym obrazem: [" + first + ", Some(\"" + dark + "\")]");
    EXPECT_EQ(get("picture-uri"), c.light);
    EXPECT_EQ(get("picture-uri-dark"), dark);
    EXPECT_FALSE(fs::exists(state_));
  }
}

TEST_F(GnomeBackground, WithoutTheSchemaNothingIsHidden) {
  // Creating the desktop works even with an unknown schema; the error comes from hide, and no
  // state file may be left behind by then.
  auto desk = wp::gsettings_desktop("org.example.no-such-background");
  const std::string expected =
      "tapeta: brak schematu GSettings org.example.no-such-background - zmiana tapety niemozliwa";
  EXPECT_EQ(wp::hide(state_, *desk, runner_), std::unexpected(expected));
  EXPECT_FALSE(fs::exists(state_));

  // A restore owed on such a desktop stays owed.
  std::ofstream(state_) << "[\"file:///a.png\"]";
  wp::DesktopBackend backend(*desk, runner_);
  wp::restore_pending(state_, backend);
  // The failed restore logs the same reason as hide and keeps the file, so the next start can try
  // again.
  EXPECT_TRUE(vxr::test::logged("tapeta: przywracanie: " + expected + " (sprobuje przy nastepnym starcie)"));
  EXPECT_TRUE(fs::exists(state_));
}

// The value is a list split at colons, and one matching name is enough: ubuntu:GNOME matches by
// its second. XGNOME merely contains a known name and doesn't count.
TEST(DesktopInUse, OnlyDesktopsThatReadGnomeSettings) {
  struct Case {
    const char* current;
    bool reads;
  } cases[] = {
      {"GNOME", true},           {"ubuntu:GNOME", true},   {"GNOME-Flashback:GNOME", true},
      {"Budgie:GNOME", true},    {"Unity:Unity7:ubuntu", true}, {"Pantheon", true},
      {"gnome", true},  // names are compared without regard to case
      {"X-Cinnamon", false},     {"MATE", false},          {"XFCE", false},
      {"KDE", false},            {"LXQt", false},          {"LXDE", false},
      {"GNOME-Classic", false},  // only whole names count ("GNOME-Classic:GNOME" lists both)
      {"XGNOME", false},         {"", false},              {":", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(wp::desktop_reads_gnome_background(c.current), c.reads);
  }
}

// The host's hide, with GNOME's schema installed (as it is on most Debian
// systems, whatever the desktop): only a desktop that reads it is told the
// picture is hidden.
TEST(DesktopInUse, HostHidesThroughGnomeSettingsOnlyWhereTheDesktopReadsThem) {
  ASSERT_TRUE(kMemoryBackend);
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("vxr-desktop-" + std::to_string(rd()));
  fs::create_directories(dir);
  // The hide and restore calls below take no paths, so this must come first: it decides where
  // wallpaper.json and vxr-wallpaper.png go.
  ASSERT_TRUE(vxr::core::set_data_dir(dir));
  std::ofstream(dir / "mine.jpg") << "x";
  const std::string mine = "file://" + (dir / "mine.jpg").string();
  GSettings* settings = g_settings_new(wp::kGnomeBackgroundSchema);
  g_settings_set_string(settings, "picture-uri", mine.c_str());
  g_settings_set_string(settings, "picture-uri-dark", mine.c_str());
  // Reads the key anew at each call, since hide and restore change it in between.
  auto light = [&] {
    gchar* v = g_settings_get_string(settings, "picture-uri");
    std::string out(v);
    g_free(v);
    return out;
  };

  for (const char* other : {"XFCE", ""}) {
    SCOPED_TRACE(other);
    setenv("XDG_CURRENT_DESKTOP", other, 1);
    // The refusal leaves nothing to undo: the key keeps its picture and no state is saved.
    EXPECT_EQ(wp::hide(), std::unexpected("tapeta: pulpit \"" + std::string(other) +
                                          "\" nie czyta ustawien org.gnome.desktop.background - "
                                          "zmiana tapety niemozliwa"));
    EXPECT_EQ(light(), mine);
    EXPECT_FALSE(fs::exists(dir / "wallpaper.json"));
  }
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(wp::hide());

  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  ASSERT_TRUE(wp::hide());
  EXPECT_EQ(light(), "file://" + (dir / "vxr-wallpaper.png").string());
  // Putting back works on any desktop: it undoes what the hide changed.
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  wp::restore();
  EXPECT_EQ(light(), mine);
  EXPECT_FALSE(fs::exists(dir / "wallpaper.json"));

  // The environment belongs to the whole process, so the value set here must not reach later
  // tests.
  unsetenv("XDG_CURRENT_DESKTOP");
  g_object_unref(settings);
  fs::remove_all(dir);
}
