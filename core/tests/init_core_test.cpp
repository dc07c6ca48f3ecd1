// Core start-up, once per process as in the application.
#include "core.h"

#include "log_capture.h"
#include "wallpaper/wallpaper.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {
const bool kMemoryBackend = setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

std::string get(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out(v);
  g_free(v);
  return out;
}
}  // namespace

TEST(InitCore, RecordsValuesOnceAndPutsBackAPictureLeftHidden) {
  ASSERT_TRUE(kMemoryBackend);
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("vxr-init-" + std::to_string(rd()));
  const fs::path data = root / "first";
  fs::create_directories(data);
  std::ofstream(data / "saved.jpg") << "x";
  const std::string saved = "file://" + (data / "saved.jpg").string();

  // An earlier run died while the plain picture was shown.
  GSettings* settings = g_settings_new(vxr::core::wallpaper::kGnomeBackgroundSchema);
  const std::string plain = "file://" + (data / "vxr-wallpaper.png").string();
  g_settings_set_string(settings, "picture-uri", plain.c_str());
  g_settings_set_string(settings, "picture-uri-dark", plain.c_str());
  std::ofstream(data / "wallpaper.json") << "[\"" << saved << "\",null]";
  // ... and writers of the host's files were killed mid-write, by that run
  // (an earlier version's name) and by a process that is still running.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string stale[] = {"update-grace.json.vxr-tmp" + std::to_string(ended) + ".Xa3k9Q",
                               "update-grace.json.tmp" + std::to_string(ended) + ".Xa3k9Q",
                               "display_modes.json.tmp" + std::to_string(ended)};
  const std::string running = "display_modes.json.vxr-tmp" + std::to_string(::getpid()) + ".Xa3k9Q";
  // A user's file named like an earlier version's leftover.
  const std::string users = "notes.txt.tmp" + std::to_string(ended);
  for (const auto& name : stale) std::ofstream(data / name) << "a removed computer";
  std::ofstream(data / running) << "being written";
  std::ofstream(data / users) << "mine";

  vxr::core::init_core("2.4.1", data);
  EXPECT_EQ(vxr::core::app_version(), "2.4.1");
  EXPECT_EQ(vxr::core::data_dir(), data);
  EXPECT_EQ(vxr::core::wallpaper::state_path(), data / "wallpaper.json");
  EXPECT_EQ(get(settings, "picture-uri"), saved);
  EXPECT_EQ(get(settings, "picture-uri-dark"), plain);  // null: left alone
  EXPECT_FALSE(fs::exists(data / "wallpaper.json"));
  EXPECT_TRUE(vxr::test::logged("tapeta przywrocona"));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(data / name)) << name;
  EXPECT_TRUE(fs::exists(data / running));
  EXPECT_TRUE(fs::exists(data / users));

  // A second start-up keeps the first values; it still creates its folder
  // with every missing parent.
  const fs::path other = root / "second" / "a" / "b";
  vxr::core::init_core("9.9.9", other);
  EXPECT_EQ(vxr::core::app_version(), "2.4.1");
  EXPECT_EQ(vxr::core::data_dir(), data);
  EXPECT_TRUE(fs::is_directory(other));

  g_object_unref(settings);
  fs::remove_all(root);
}
