/*
 * Checks which targets are handed to the opener and how it is started. The `RecordingOpener`
 * fixture points the environment at a shell script in a temporary folder; the code under test
 * starts that script, the script appends a line to a file, and `opened` polls the file. Openers
 * run as separate processes, so a test that compares their order waits for each line before
 * starting the next.
 */
#include "os/os.h"

#include "config/endpoints.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vxr::app::os {
namespace {

namespace fs = std::filesystem;

// Sets a variable, or unsets it when there is no value, and restores its former state when
// destroyed. Nested uses must therefore end in reverse order, as locals and members do. `name_` is
// only a pointer, so the name must outlive the object; the callers here pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An `xdg-open` of our own, the opener of this test instance, that writes
// down what it was asked to open, one line a call.
class RecordingOpener : public testing::Test {
 protected:
  RecordingOpener()
      : data_("VXR_DATA_DIR", (tmp_.path() / "instance").string()),
        opener_("VXR_DEMO_OPENER", (tmp_.path() / "bin/xdg-open").string()),
        log_("VXR_OPENER_LOG", (tmp_.path() / "opened").string()) {
    // Writes the argument count and the first argument, so one target passed whole reads
    // "1|target".
    tmp_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"$VXR_OPENER_LOG\"\n");
    fs::permissions(tmp_.path() / "bin/xdg-open", fs::perms(0755));
  }
  // The calls recorded so far, once `n` have arrived (or after 5 s).
  std::vector<std::string> opened(size_t n) const {
    std::vector<std::string> lines;
    // Each turn reads the file again from its start. On a timeout the result has fewer than `n`
    // lines, which makes the caller's comparison fail.
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::ifstream in(tmp_.path() / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  // `tmp_` must stay the first member: the variables below are built from its path, and on
  // destruction they are restored before the folder goes.
  test::TempDir tmp_;
  ScopedEnv data_, opener_, log_;
};

TEST_F(RecordingOpener, ProductPages) {
  const std::string site = "https://" + std::string(endpoints::kSiteHost);
  struct Case {
    const char *page, *lang;
    std::string want;
  } cases[] = {
      {"trust", "de", site + "/de/trust/"},
      {"trust", "fr", site + "/trust/"},
      {"trust", "en", site + "/trust/"},
      {"privacy", "pl", site + "/pl/privacy/"},
      {"privacy", "PL", site + "/privacy/"},
      {"status", "pl", site + "/status/"},
      {"support", "uk", "mailto:" + std::string(endpoints::kSupportAddress) + "?subject=Orvane%200.1.12"},
      {"support", "", "mailto:" + std::string(endpoints::kSupportAddress) + "?subject=Orvane%200.1.12"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + "+" + c.lang);
    ASSERT_TRUE(open_page(c.page, c.lang, "0.1.12"));
    want.push_back("1|" + c.want);
    ASSERT_EQ(opened(want.size()).size(), want.size());
  }
  EXPECT_EQ(opened(want.size()), want);
}

TEST_F(RecordingOpener, UnknownPagesAndKindsOpenNothing) {
  auto page = open_page("home", "pl", "0.1.12");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "nieznana strona");
  auto kind = open_os_settings("camera");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error(), "nieznane uprawnienie");
  EXPECT_TRUE(open_os_settings("accessibility"));
  EXPECT_TRUE(open_os_settings("screen_recording"));
  // An address opened after them is the first the opener hears.
  ASSERT_TRUE(open_with_system("mark"));
  EXPECT_EQ(opened(1), std::vector<std::string>{"1|mark"});
}

TEST_F(RecordingOpener, LogFolderIsCreatedAndOpened) {
  const auto data = tmp_.path() / "data";
  // Moves the data folder but leaves the variable set, so the fixture's script is still the
  // opener.
  ScopedEnv dir("VXR_DATA_DIR", data.string());
  ASSERT_TRUE(open_logs());
  EXPECT_TRUE(fs::is_directory(data / "logs"));
  EXPECT_EQ(opened(1), std::vector<std::string>{"1|" + (data / "logs").string()});
}

TEST_F(RecordingOpener, LogFolderOfAnInstalledCopy) {
  // With VXR_DATA_DIR unset the default folder is used, here steered by XDG_STATE_HOME.
  ScopedEnv dir("VXR_DATA_DIR", std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", (tmp_.path() / "state").string());
  EXPECT_EQ(log_dir(), tmp_.path() / "state" / "Vexlin Remote");
}

TEST_F(RecordingOpener, ArgumentIsPassedAsOneWordWithoutAShell) {
  // A shell would split this at the spaces, run `touch` after the semicolon and expand both `id`
  // forms.
  const std::string tricky = "/tmp/a b; touch " + (tmp_.path() / "pwned").string() + " $(id) `id`";
  ASSERT_TRUE(open_with_system(tricky));
  EXPECT_EQ(opened(1), std::vector<std::string>{"1|" + tricky});
  EXPECT_FALSE(fs::exists(tmp_.path() / "pwned"));
}

TEST(Opener, MissingToolFailsWithTheSystemsMessage) {
  // Nothing is put in this folder, so the override is absolute and accepted by `opener_path` but
  // names no file, and starting it fails with ENOENT.
  test::TempDir empty;
  ScopedEnv data("VXR_DATA_DIR", empty.path().string());
  ScopedEnv opener("VXR_DEMO_OPENER", (empty.path() / "xdg-open").string());
  auto r = open_page("status", "", "0.1.12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(ENOENT));
}

// The opener is started by its absolute path, never looked up on the search
// path; only a test instance names another, and only by an absolute path.
TEST(Opener, IsTheSystemsByItsPathUnlessATestInstanceNamesOne) {
  struct Case {
    const char* name;
    std::optional<std::string> data, opener;
    std::string want;
  } cases[] = {
      {"an installed copy", std::nullopt, std::nullopt, "/usr/bin/xdg-open"},
      {"an installed copy ignores the override", std::nullopt, "/tmp/o", "/usr/bin/xdg-open"},
      {"a test instance", "/tmp/d", "/tmp/o", "/tmp/o"},
      {"a test instance without one", "/tmp/d", std::nullopt, "/usr/bin/xdg-open"},
      {"a relative override", "/tmp/d", "bin/o", "/usr/bin/xdg-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv data("VXR_DATA_DIR", c.data);
    ScopedEnv opener("VXR_DEMO_OPENER", c.opener);
    ScopedEnv path("PATH", "/nowhere");
    EXPECT_EQ(opener_path(), c.want);
  }
}

int zombies_of_this_process() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // /proc also lists entries that are not processes, and a process may end between listing and
    // opening; neither yields a line.
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so read after ")".
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // `close + 2` skips the bracket and the space: "812 (sh) Z 800 ..." leaves "Z 800 ...", read
    // as state Z and parent 800.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    n += state == 'Z' && ppid == ::getpid();
  }
  return n;
}

TEST_F(RecordingOpener, OpenersAreReapedNotLeftAsZombies) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(open_page("status", "", "0.1.12"));
  EXPECT_EQ(opened(50).size(), 50u);
  int left = -1;
  // The script writes its line before it exits and a detached thread reaps it later, so the count
  // gets 200 turns of 20 ms, about 4 s, to reach 0. Starting from -1 makes the loop look at least
  // once.
  for (int i = 0; i < 200 && left != 0; ++i) {
    left = zombies_of_this_process();
    if (left) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace vxr::app::os
