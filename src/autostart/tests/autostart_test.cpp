/*
 * Runs the autostart code against a fake home in a temporary folder, so the user's own entry is
 * never involved. The first tests check the pure decisions with hand-made `Env` values; the next
 * ones let `set` write, keep, replace and remove a real file. The last test goes end to end: GLib
 * parses and launches the written entry, and a small script reports the path it was started as.
 * `entry()` spells out the expected location itself instead of asking `entry_path`, so a mistake
 * there shows up.
 */
#include "autostart/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vxr::app::autostart {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Autostart : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep parallel runs out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("vxr-autostart-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // An installed copy under the fake home's ~/.local.
  Env installed() const {
    return Env{.exe = root_ / "home/.local/bin/vexlin-remote", .home = (root_ / "home").string()};
  }
  fs::path entry() const { return root_ / "home/.config/autostart/app.vexlin.remote.desktop"; }
  fs::path root_;
};

TEST_F(Autostart, OnlyAnInstalledCopyRegistersItself) {
  // The near misses matter most: "/optical", "/usrx" and ".localx" share a text prefix with an
  // accepted root but differ as whole components. "/usr/local" with no home shows that the system
  // places do not depend on HOME, and the row with `data_dir_set` shows that it overrides an
  // installed path.
  struct Case {
    const char* exe;
    bool data_dir_set;
    const char* home;
    bool want;
  } cases[] = {
      {"/usr/bin/vexlin-remote", false, "/home/u", true},
      {"/usr/local/bin/vexlin-remote", false, nullptr, true},
      {"/opt/x/bin/vexlin-remote", false, "/home/u", true},
      {"/home/u/.local/bin/vexlin-remote", false, "/home/u", true},
      {"/home/u/.local/bin/vexlin-remote", false, "/home/u/", true},
      {"/home/u/.local/bin/vexlin-remote", false, nullptr, false},
      {"/home/u/.localx/bin/vexlin-remote", false, "/home/u", false},
      {"/home/u/src/vexlin/build/vexlin-remote", false, "/home/u", false},
      {"/home/u/Downloads/vexlin-remote", false, "/home/u", false},
      {"/optical/vexlin-remote", false, "/home/u", false},
      {"/usrx/bin/vexlin-remote", false, "/home/u", false},
      {"/usr/bin/vexlin-remote", true, "/home/u", false},
      {nullptr, false, "/home/u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe ? c.exe : "(no path)");
    Env env{.data_dir_set = c.data_dir_set};
    if (c.exe) env.exe = c.exe;
    if (c.home) env.home = c.home;
    EXPECT_EQ(available(env), c.want);
  }
}

TEST_F(Autostart, EntryPathFollowsXdgConfigHome) {
  EXPECT_EQ(entry_path({.home = "/h"}), fs::path("/h/.config/autostart/app.vexlin.remote.desktop"));
  EXPECT_EQ(entry_path({.home = "/h", .xdg_config_home = "/c"}), fs::path("/c/autostart/app.vexlin.remote.desktop"));
  // A relative XDG_CONFIG_HOME must fall back to HOME instead of giving a path that depends on the
  // working directory.
  EXPECT_EQ(entry_path({.home = "/h", .xdg_config_home = "rel"}),
            fs::path("/h/.config/autostart/app.vexlin.remote.desktop"));
  EXPECT_EQ(entry_path({}), std::nullopt);
  // The executable lies under /usr, so `available` says yes and the call gets as far as the
  // missing folder; nothing is written.
  auto no_home = set(true, {.exe = "/usr/bin/vexlin-remote"});
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "brak HOME");
}

TEST_F(Autostart, EnableWritesTheEntryOnceAndDisableRemovesIt) {
  const auto env = installed();
  ASSERT_TRUE(set(true, env));
  // The text is written out in full rather than built with `exec_line`, so a change in escaping
  // cannot go unnoticed. In the file, each quote and the "$" of the script have two backslashes
  // before them.
  EXPECT_EQ(slurp(entry()),
            "[Desktop Entry]\nType=Application\nName=Vexlin Remote\nExec=/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"" +
                env.exe->string() + "\"\nX-GNOME-Autostart-enabled=true\n");
  struct stat before{};
  ::stat(entry().c_str(), &before);
  // Gives the clock time to move on, so that a needless second write would show as a new
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(set(true, env));
  struct stat after{};
  ::stat(entry().c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // The inode would change if the entry were replaced by a new file instead of being left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A changed entry (the program moved, or an edit by hand) is written again.
  std::ofstream(entry()) << "[Desktop Entry]\nExec=/old/place\n";
  ASSERT_TRUE(set(true, env));
  EXPECT_EQ(slurp(entry()), entry_text(*env.exe));

  ASSERT_TRUE(set(false, env));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(set(false, env));  // nothing to remove
}

TEST_F(Autostart, NotAvailableTouchesNothing) {
  auto env = installed();
  env.exe = root_ / "build/vexlin-remote";
  EXPECT_TRUE(set(true, env));
  // Not even the parent folders may appear, so the availability check has to come before any
  // folder is created.
  EXPECT_FALSE(fs::exists(root_ / "home"));
  // An entry written by hand stays too.
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << "mine";
  env = installed();
  env.data_dir_set = true;
  // Disabling is tested here because it is the direction that would destroy the user's file.
  EXPECT_TRUE(set(false, env));
  EXPECT_EQ(slurp(entry()), "mine");
}

TEST_F(Autostart, ThisTestProgramFromTheBuildTreeWritesNothing) {
  auto env = Env::current();
  ASSERT_TRUE(env.exe);
  // Asked with the real environment, before the home is swapped; a build tree under /usr, /opt or
  // ~/.local would make the test meaningless.
  if (available(env)) GTEST_SKIP() << "the build tree lies in an installed place: " << *env.exe;
  // If the availability check ever let this copy through, the write would land in the temporary
  // folder. XDG_CONFIG_HOME is cleared as well because it takes precedence over HOME.
  env.home = (root_ / "home").string();
  env.xdg_config_home.reset();
  EXPECT_TRUE(set(true, env));
  EXPECT_FALSE(fs::exists(root_ / "home"));
}

TEST_F(Autostart, FolderThatCannotBeMadeIsReported) {
  auto env = installed();
  fs::create_directories(root_ / "home");
  // A plain file where a folder is needed makes `create_directories` fail whatever the user's
  // rights, root included.
  std::ofstream(root_ / "home/.config") << "a file where the folder should be";
  auto r = set(true, env);
  ASSERT_FALSE(r);
  // The text comes from the system and may vary, so only its presence is checked.
  EXPECT_FALSE(r.error().empty());
}

// Launches the written entry through GLib, as a desktop's session starter
// would, and reads back the path the program was started as.
std::string launched_as(const fs::path& entry_file, const fs::path& out) {
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry_file.c_str());
  if (!info) return "(GLib refused the entry)";
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) return std::string("(") + error->message + ")";
  // The script creates the file before it writes its one line: wait for the line.
  std::string got;
  for (int i = 0; i < 1000 && (got = fs::exists(out) ? slurp(out) : "").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return got;
}

// The arguments GLib's desktop-entry code makes of the Exec line: the key
// file's string escapes, then its shell-style unquoting, then "%%" as "%"
// (the only field code the line may hold).
std::vector<std::string> exec_argv(const fs::path& entry_file) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry_file.c_str(), G_KEY_FILE_NONE, nullptr)) return {"(unreadable)"};
  g_autofree gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  if (!exec) return {"(no Exec)"};
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec, &argc, &argv, nullptr)) return {"(unparsable)"};
  std::vector<std::string> args;
  for (gint i = 0; i < argc; ++i) {
    std::string arg, raw = argv[i];
    for (size_t j = 0; j < raw.size(); ++j) {
      // Skips the first "%" of a pair and lets the next line add the second: "100%%" becomes
      // "100%" and "%%%%" becomes "%%". A lone "%" is kept, so a missing escape would still show
      // in the comparison when it changes the text.
      if (raw[j] == '%' && j + 1 < raw.size() && raw[j + 1] == '%') ++j;
      arg += raw[j];
    }
    args.push_back(arg);
  }
  // The vector holds copies by now, so the array allocated by GLib can go.
  g_strfreev(argv);
  return args;
}

TEST_F(Autostart, ExecLineStartsExactlyThisProgramWhateverItsPath) {
  // Each name holds characters that one of the layers treats specially: the key file's escapes,
  // the Exec quoting, the field codes or the shell. The last name mixes many of them, to catch
  // escapes that only work alone.
  const char* names[] = {"with space", "quote\"d", "single'quote", "dollar$HOME", "back`tick`", "back\\slash",
                         "amp&", "lt<gt>", "semi;colon", "hash#", "star*?", "(paren)", "tilde~", "pipe|",
                         "per%cent %f %u", "100%", "%%", "a=b", "-dash", "tab\there", "new\nline",
                         "trailing ", "zażółć 中文", "all \" $ ` \\ % & < = ' ;"};
  const auto out = root_ / "launched";
  ::setenv("VXR_AUTOSTART_OUT", out.c_str(), 1);
  for (std::string name : names) {
    SCOPED_TRACE(name);
    const auto home = root_ / "home";
    const auto exe = home / ".local" / name / "vexlin-remote";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$VXR_AUTOSTART_OUT\"\n";
    fs::permissions(exe, fs::perms(0755));
    fs::remove(out);
    Env env{.exe = exe, .home = home.string()};
    ASSERT_TRUE(set(true, env));
    // Checks the parsed arguments first and the real launch second, so a failure tells wrong
    // escaping from a wrong start.
    EXPECT_EQ(exec_argv(entry()), (std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\"", exe.string()}));
    EXPECT_EQ(launched_as(entry(), out), exe.string());
    fs::remove_all(home);
  }
  ::unsetenv("VXR_AUTOSTART_OUT");
}

}  // namespace
}  // namespace vxr::app::autostart
