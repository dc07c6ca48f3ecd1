/*
 * Checks the file log in layers: the level read from an environment value, the layout of a line,
 * the sink with its rotation and file mode, and then the installed logger as a whole. The lower
 * layers are called directly in the test process. A logger is installed only in forked children
 * through in_child, which returns the text they wrote. The one set-up call made in the parent is
 * expected to fail, so each child starts without a logger.
 */
#include "log/logfile.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
namespace lf = vxr::core::logfile;
using vxr::core::log::Level;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vxr-logfile-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a literal.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that is missing or cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The message only refers to target and text, so both must outlive it; the tests pass literals.
// Its time is set to now, and a test that needs a fixed one overwrites it.
spdlog::details::log_msg msg(spdlog::level::level_enum level, std::string_view target,
                             std::string_view text) {
  return spdlog::details::log_msg(spdlog::string_view_t(target.data(), target.size()), level,
                                  spdlog::string_view_t(text.data(), text.size()));
}

// Runs `body` in a child process (the logger is installed once per process)
// with VXR_LOG set to `env` (unset for nullptr); returns the child's log.
template <class F>
std::string in_child(const char* env, const fs::path& dir, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (env) ::setenv("VXR_LOG", env, 1); else ::unsetenv("VXR_LOG");
    auto r = lf::init_file_log(dir);
    // Exit codes carry the child's result, since a gtest failure recorded there would not reach
    // the parent. 2 means that set-up failed; a body may use others.
    if (!r) ::_exit(2);
    // The child then leaves through _exit, which runs no destructors, so the parent's TempDir is
    // not deleted under it. No stdio buffers are flushed either: a line counts only if the logger
    // has already written it out.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read(dir / "vxr.log");
}

}  // namespace

// Commas do not split the value: "info,vxr_core::session=off" yields "off" for the whole log. Case
// is ignored, and an unset value, an unknown word or nothing after the last equals sign, as in
// "debug=warn=", gives Info.
TEST(LogLevelFromEnv, TakesTheWordAfterTheLastEquals) {
  struct Case {
    const char* value;
    Level level;
  } cases[] = {
      {nullptr, Level::Info},
      {"DEBUG", Level::Debug},
      {"vxr_core::signal=debug", Level::Debug},
      {"info,vxr_core::session=off", Level::Off},
      {"vxr_core=", Level::Info},
      {"warn", Level::Warn},
      {"Trace", Level::Trace},
      {"error", Level::Error},
      {"verbose", Level::Info},
      {"debug=warn=", Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(lf::level_from_env(c.value), c.level);
  }
}

TEST(LogLine, HasSecondsMillisPaddedLevelTargetAndMessage) {
  auto m = msg(spdlog::level::info, "vxr_core::signal", "sygnalizacja: ok");
  // 1700000000007 ms splits into 1700000000 seconds and 7 ms, printed as 007.
  m.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'007));
  EXPECT_EQ(lf::format_line(m), "1700000000.007 INFO  vxr_core::signal: sygnalizacja: ok\n");
  m.level = spdlog::level::err;
  EXPECT_EQ(lf::format_line(m), "1700000000.007 ERROR vxr_core::signal: sygnalizacja: ok\n");
  m.level = spdlog::level::warn;
  // A time before the epoch is written as 0.000, not as a negative number.
  m.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5000));
  EXPECT_EQ(lf::format_line(m), "0.000 WARN  vxr_core::signal: sygnalizacja: ok\n");
}

TEST(LogFile, RotatesOnlyOnceTheFileHasGrownPastFiveMiB) {
  TempDir dir;
  const auto log = dir.path() / "vxr.log";
  const auto backup = dir.path() / "vxr.log.1";
  {
    // The existing backup shows whether a rotation took place: it must survive the first line and
    // be replaced by the second.
    std::ofstream(backup) << "old backup\n";
    std::ofstream out(log, std::ios::binary);
    out << std::string(lf::kRotateAbove, 'x');  // exactly 5 MiB
  }
  auto sink = lf::make_file_sink(log);
  // The size is checked before writing, and exactly the limit is not past it. This line is
  // appended and takes the file over the limit.
  sink->log(msg(spdlog::level::info, "t", "first"));
  EXPECT_GT(fs::file_size(log), lf::kRotateAbove);  // appended, not rotated
  EXPECT_EQ(read(backup), "old backup\n");

  // Now the file is too large, so it becomes vxr.log.1 and this line opens a new vxr.log.
  sink->log(msg(spdlog::level::info, "t", "second"));
  const auto old = read(backup);
  EXPECT_TRUE(old.starts_with(std::string(lf::kRotateAbove, 'x')));
  EXPECT_TRUE(old.ends_with(" INFO  t: first\n"));
  const auto fresh = read(log);
  EXPECT_NE(fresh.find(" INFO  t: second\n"), std::string::npos);
  EXPECT_EQ(fresh.find("first"), std::string::npos);
}

TEST(LogFile, IsCreatedPrivateAndDropsLinesItCannotWrite) {
  TempDir dir;
  const auto log = dir.path() / "vxr.log";
  auto sink = lf::make_file_sink(log);
  struct stat st {};
  // The file exists as soon as the sink is made, before any line is logged.
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sink->log(msg(spdlog::level::warn, "t", "one"));
  EXPECT_TRUE(read(log).ends_with(" WARN  t: one\n"));
  // A file that cannot be opened drops lines silently.
  auto broken = lf::make_file_sink(dir.path() / "missing" / "vxr.log");
  broken->log(msg(spdlog::level::warn, "t", "lost"));
  // The sink does not create a missing parent folder.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(FileLogInit, LevelsFirstLineAndNetworkTargets) {
  using vxr::core::log::debug;
  using vxr::core::log::info;
  using vxr::core::log::warn;
  auto body = [] {
    debug("vxr_core::session", "debug line");
    info("vxr_core::session", "info line");
    warn("webrtc::peer", "webrtc warning");
    info("ice::agent", "ice info");
    info("sctp", "sctp info");
  };
  // The word found applies to all targets: "vxr_core::pump=debug" also lets the session debug line
  // through. The start line is logged at Info, so "warn" and "off" suppress it.
  struct Case {
    const char* env;
    bool first_line, debug_line, info_line;
  } cases[] = {
      {nullptr, true, false, true},
      {"DEBUG", true, true, true},
      {"vxr_core::pump=debug", true, true, true},
      {"warn", false, false, false},
      {"info,vxr_core::host=off", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    TempDir dir;
    auto text = in_child(c.env, dir.path(), body);
    EXPECT_EQ(text.find(" INFO  vxr_core::logfile: vxr-core 0.1.0 start (linux x86_64)\n") !=
                  std::string::npos, c.first_line);
    EXPECT_EQ(text.find("debug line") != std::string::npos, c.debug_line);
    EXPECT_EQ(text.find("info line") != std::string::npos, c.info_line);
    const bool off = c.env && std::string(c.env).ends_with("off");
    EXPECT_EQ(text.find("WARN  webrtc::peer: webrtc warning") != std::string::npos, !off);
    // Info lines from the ice and sctp targets are left out even at level debug, while the webrtc
    // warning is kept unless the log is off.
    EXPECT_EQ(text.find("ice info"), std::string::npos);
    EXPECT_EQ(text.find("sctp info"), std::string::npos);
    if (c.first_line) {
      EXPECT_TRUE(std::regex_search(text, std::regex("^[0-9]+\\.[0-9]{3} INFO  vxr_core::logfile: ")));
    }
  }
}

TEST(FileLogInit, SecondSetUpFailsAndFolderErrorsAreReported) {
  TempDir dir;
  in_child(nullptr, dir.path(), [&] {
    // A second set-up must fail even for a different folder; exit code 3 reports one that
    // succeeded.
    auto again = lf::init_file_log(dir.path() / "other");
    if (again) ::_exit(3);
  });
  // A regular file stands where a parent folder is needed, so the folder cannot be created.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(lf::init_file_log(dir.path() / "file" / "sub").has_value());
}

TEST(DefaultLogDir, FollowsXdgStateHomeThenHome) {
  ::setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(lf::default_log_dir(), fs::path("/state/Vexlin Remote"));
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(lf::default_log_dir(), fs::path("/home/u/.local/state/Vexlin Remote"));
  ::unsetenv("HOME");
  // With neither variable set, the result is a path relative to the working directory.
  EXPECT_EQ(lf::default_log_dir(), fs::path(".local/state/Vexlin Remote"));
}

// This program installs the file log itself, so it has its own main without
// the log capture of the other core tests.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
