#include "fs/private_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace vxr::fs {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PrivateFile : public testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() /
            ("vxr-private-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    stdfs::create_directories(root_);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    stdfs::permissions(root_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(root_, ec);
  }
  stdfs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(PrivateFile, CreatesMissingFoldersAndWritesOwnerOnlyFile) {
  const auto path = root_ / "a" / "b" / "config.json";
  ASSERT_TRUE(write_private(path, "{\n  \"x\": 1\n}"));
  EXPECT_EQ(slurp(path), "{\n  \"x\": 1\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  // Only the direct parent is narrowed; ancestors keep the umask's mode.
  EXPECT_EQ(mode_of(root_ / "a"), 0755u);
  EXPECT_EQ(names_in(root_ / "a" / "b"), std::vector<std::string>{"config.json"});
}

TEST_F(PrivateFile, ReplacesContentAndModeOfAnExistingFile) {
  const auto path = root_ / "identity.json";
  { std::ofstream(path) << "an old and much longer content than the new one"; }
  stdfs::permissions(path, stdfs::perms(0644));
  ASSERT_TRUE(write_private(path, "new"));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(PrivateFile, ZeroBytesGiveAnEmptyFile) {
  const auto path = root_ / "empty";
  { std::ofstream(path) << "something"; }
  ASSERT_TRUE(write_private(path, ""));
  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_EQ(stdfs::file_size(path), 0u);
}

TEST_F(PrivateFile, ExplicitModeIsExactWhateverTheUmask) {
  ::umask(077);
  const auto path = root_ / "pictures" / "desktop.png";
  ASSERT_TRUE(write_private(path, "PNG", {.mode = 0644}));
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST_F(PrivateFile, NarrowsAnOwnedOpenFolder) {
  const auto dir = root_ / "data";
  stdfs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(write_private(dir / "config.json", "{}"));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(PrivateFile, SharedFoldersKeepTheirModes) {
  // A sticky folder (like /tmp) and the home folder are shared by design.
  const auto sticky = root_ / "shared";
  stdfs::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  ASSERT_TRUE(write_private(sticky / "config.json", "{}"));
  EXPECT_EQ(mode_of(sticky), 01777u);
  EXPECT_EQ(mode_of(sticky / "config.json"), 0600u);

  const auto home = root_ / "home";
  stdfs::create_directory(home);
  ::chmod(home.c_str(), 0755);
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (home.string() + "/").c_str(), 1);  // the same folder, spelt differently
  auto written = write_private(home / "file", "x");
  if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(mode_of(home), 0755u);
}

TEST_F(PrivateFile, FolderOfAnotherUserKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const auto dir = root_ / "theirs";
  stdfs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_private(dir / "config.json", "{}"));
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(slurp(dir / "config.json"), "{}");
}

TEST_F(PrivateFile, LeftoversOfEarlierWritersNeverBlockAWrite) {
  const auto path = root_ / "config.json";
  // An earlier version's name with this process's ID, read-only, and one of
  // this version's names of another writer.
  const std::string mine = "config.json.tmp" + std::to_string(::getpid());
  const std::string other = "config.json.vxr-tmp1.AAAAAA";
  for (const auto& name : {mine, other}) {
    std::ofstream(root_ / name) << "half a write from a crashed process";
    ::chmod((root_ / name).c_str(), 0444);
  }
  ASSERT_TRUE(write_private(path, "whole"));
  EXPECT_EQ(slurp(path), "whole");
  std::vector<std::string> all = {"config.json", mine, other};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names_in(root_), all);
}

TEST_F(PrivateFile, FailuresLeaveNoTemporaryFileAndTheTargetUntouched) {
  // The target is a folder: the rename fails.
  const auto folder = root_ / "config.json";
  stdfs::create_directory(folder);
  auto r = write_private(folder, "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(EISDIR));
  EXPECT_TRUE(stdfs::is_directory(folder));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"config.json"});

  // The parent is a file: nothing can be created.
  { std::ofstream(root_ / "plain") << "x"; }
  r = write_private(root_ / "plain" / "config.json", "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(ENOTDIR));
  EXPECT_EQ(slurp(root_ / "plain"), "x");
}

TEST_F(PrivateFile, WithoutMakeFolderAMissingFolderFails) {
  const auto path = root_ / "absent" / "identity.key";
  auto r = write_private(path, "seed", {.make_folder = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(ENOENT));
  EXPECT_FALSE(stdfs::exists(root_ / "absent"));
  // An existing folder is narrowed as usual.
  stdfs::create_directory(root_ / "absent");
  ::chmod((root_ / "absent").c_str(), 0755);
  ASSERT_TRUE(write_private(path, "seed", {.make_folder = false}));
  EXPECT_EQ(mode_of(root_ / "absent"), 0700u);
}

TEST_F(PrivateFile, FilesSharingAStemNeverMixFromTwoThreads) {
  // identity.key and identity.json live side by side in a test instance.
  const auto key = root_ / "identity.key";
  const auto json = root_ / "identity.json";
  auto content = [](char tag, int i) { return std::string(4096, tag) + std::to_string(i); };
  std::atomic<bool> failed{false};
  auto writer = [&](const stdfs::path& path, char tag) {
    for (int i = 0; i < 300 && !failed; ++i) {
      auto want = content(tag, i);
      if (!write_private(path, want) || slurp(path).substr(0, 4096) != std::string(4096, tag)) {
        failed = true;
      }
    }
  };
  std::thread a(writer, key, 'k');
  std::thread b(writer, json, 'j');
  a.join();
  b.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(slurp(key), content('k', 299));
  EXPECT_EQ(slurp(json), content('j', 299));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"identity.json", "identity.key"}));
}

TEST_F(PrivateFile, WritersOfOneFileInOneProcessEachUseTheirOwnTemporaryFile) {
  // Two starts of the host at once write the same identity key.
  const auto path = root_ / "identity.key";
  auto content = [](char tag, int i) { return std::string(4096, tag) + std::to_string(i); };
  std::atomic<int> failed{0};
  std::string first_error;
  std::mutex m;
  auto writer = [&](char tag) {
    for (int i = 0; i < 300; ++i) {
      auto w = write_private(path, content(tag, i));
      const auto got = slurp(path);
      const bool whole = got.size() > 4096 && (got.substr(0, 4096) == std::string(4096, 'a') ||
                                               got.substr(0, 4096) == std::string(4096, 'b'));
      if (!w || !whole) {
        std::lock_guard lock(m);
        if (failed++ == 0) first_error = w ? "a torn file of " + std::to_string(got.size()) + " bytes" : w.error();
      }
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0) << "first: " << first_error;
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"identity.key"});
}

// Runs `body` in a child process without root's right to read any folder
// (as nobody when the test runs as root, `folder` then handed over to it);
// true when the child exited with status 0.
bool in_unprivileged_child(const stdfs::path& folder, const std::function<bool()>& body) {
  const bool root = ::geteuid() == 0;
  if (root && ::chown(folder.c_str(), 65534, 65534) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PrivateFile, AFolderThatCannotBeFlushedAfterTheRenameIsNoFailure) {
  // Sticky, so its mode stays; writable and searchable, not readable: the
  // file can be replaced but the folder not opened to flush it.
  const auto dir = root_ / "shared";
  stdfs::create_directory(dir);
  { std::ofstream(dir / "config.json") << "old"; }
  ASSERT_EQ(::chmod(dir.c_str(), 01300), 0);
  const bool ok = in_unprivileged_child(dir, [&] {
    auto w = write_private(dir / "config.json", "new");
    if (!w) std::fprintf(stderr, "write_private: %s\n", w.error().c_str());
    return w.has_value();
  });
  EXPECT_TRUE(ok) << "the write was reported failed (its error is above)";
  EXPECT_EQ(slurp(dir / "config.json"), "new");
  EXPECT_EQ(mode_of(dir), 01300u);
  ::chmod(dir.c_str(), 0700);  // for the clean-up
}

TEST(TempName, ReadsTheWritersNamesOnly) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, pid_t>> expected;
  } cases[] = {
      {"config.json.vxr-tmp4711.Xa3k9Q", std::pair<std::string, pid_t>{"config.json", 4711}},
      {"update-grace.json.vxr-tmp12.000000", std::pair<std::string, pid_t>{"update-grace.json", 12}},
      {"a.tmp5.vxr-tmp6.abcdef", std::pair<std::string, pid_t>{"a.tmp5", 6}},
      {"config.json.vxr-tmp4711", std::nullopt},  // this version always adds the suffix
      {".vxr-tmp4711.Xa3k9Q", std::nullopt},
      {"config.json.tmp", std::nullopt},
      {".tmp4711", std::nullopt},             // no file name before it
      {"config.json.tmp12a", std::nullopt},
      {"config.json.tmp0", std::nullopt},     // no process has ID 0
      {"config.json.tmp-1", std::nullopt},
      {"config.json.tmp99999999999", std::nullopt},  // beyond any process ID
      {"config.json.tmp4711.Xa3k9", std::nullopt},   // five letters: not the writer's
      {"config.json.tmp4711.Xa3-9Q", std::nullopt},
      {"config.json.tmp4711.\xc3\xa9" "abcd", std::nullopt},
      {"notes.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_temp_name(c.name);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->target, c.expected->first);
      EXPECT_EQ(got->writer, c.expected->second);
      EXPECT_FALSE(got->earlier);
    }
  }
  // Earlier versions' names, which a user's own file may have as well.
  const Case earlier[] = {
      {"config.json.tmp4711.Xa3k9Q", std::pair<std::string, pid_t>{"config.json", 4711}},
      {"config.json.tmp4711", std::pair<std::string, pid_t>{"config.json", 4711}},
      {"a.tmp5.tmp6.abcdef", std::pair<std::string, pid_t>{"a.tmp5", 6}},
  };
  for (const auto& c : earlier) {
    SCOPED_TRACE(c.name);
    auto got = parse_temp_name(c.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->target, c.expected->first);
    EXPECT_EQ(got->writer, c.expected->second);
    EXPECT_TRUE(got->earlier);
  }
}

// A child that has ended and been reaped: its ID names no process.
// A process id no process has: ids run below the kernel's pid_max. (An ended
// child's id will not do: ids wrap at pid_max, 32768 here, and a busy machine
// hands one out again within milliseconds.)
pid_t no_process() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 0;
  in >> max;
  return max > 0 ? static_cast<pid_t>(max) : 4194304;
}

TEST_F(PrivateFile, TemporaryFilesOfKilledWritersAreRemovedAtStart) {
  // Writers killed mid-write, as often as it takes for them to leave some.
  const stdfs::path files[] = {root_ / "update-grace.json", root_ / "trusted.json"};
  const std::string big(512 * 1024, 'x');
  std::vector<std::string> left;
  for (int round = 0; round < 200 && left.size() < 2; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        if (!write_private(files[i % 2], big)) ::_exit(3);
        if (i == 1) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);  // both files exist; now mid-way through some write
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
    left.clear();
    for (const auto& name : names_in(root_)) {
      if (parse_temp_name(name)) left.push_back(name);
    }
  }
  // What the killed writer left, under an id no process can have taken
  // since (see no_process).
  for (auto& name : left) {
    const auto at = name.find(".vxr-tmp") + 8;
    const auto end = name.find('.', at);
    const std::string moved =
        name.substr(0, at) + std::to_string(no_process()) + (end == std::string::npos ? "" : name.substr(end));
    stdfs::rename(root_ / name, root_ / moved);
    name = moved;
  }
  ASSERT_FALSE(left.empty()) << "no kill landed mid-write";

  // What must stay: a running writer's file (this process's and a live
  // child's), a link and a folder named like leftovers, other files.
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t dead = no_process();
  const std::string own = "trusted.json.vxr-tmp" + std::to_string(::getpid()) + ".AAAAAA";
  const std::string running = "trusted.json.vxr-tmp" + std::to_string(live) + ".AAAAAA";
  const std::string link = "trusted.json.vxr-tmp" + std::to_string(dead) + ".BBBBBB";
  const std::string folder = "trusted.json.vxr-tmp" + std::to_string(dead) + ".CCCCCC";
  // Earlier versions' leftovers go for the program's own files only: a
  // user's file of the same shape stays.
  const std::string old_form = "trusted.json.tmp" + std::to_string(dead);
  const std::string old_suffixed = "update-grace.json.tmp" + std::to_string(dead) + ".DDDDDD";
  const std::string users = "notes.txt.tmp" + std::to_string(dead);
  const std::string users_suffixed = "notes.txt.tmp" + std::to_string(dead) + ".draft1";
  for (const auto& name : {own, running, std::string("notes.tmp"), old_form, old_suffixed, users, users_suffixed})
    std::ofstream(root_ / name) << "x";
  stdfs::create_symlink("trusted.json", root_ / link);
  stdfs::create_directory(root_ / folder);

  constexpr std::string_view kOwnFiles[] = {"trusted.json", "update-grace.json"};
  EXPECT_EQ(remove_stale_temporaries(root_, kOwnFiles), left.size() + 2);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  std::vector<std::string> kept = {"notes.tmp", "trusted.json", "update-grace.json", own, running, link, folder,
                                   users, users_suffixed};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(root_), kept);
  EXPECT_EQ(slurp(root_ / "trusted.json"), big);
  EXPECT_EQ(remove_stale_temporaries(root_ / "none-such"), 0u);
}

TEST_F(PrivateFile, KilledWriterLeavesWholeOldOrWholeNewContent) {
  const auto path = root_ / "config.json";
  const std::string a(256 * 1024, 'a');
  const std::string b(192 * 1024, 'b');
  ASSERT_TRUE(write_private(path, a));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int saw_b = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        if (!write_private(path, i % 2 ? a : b)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
    const auto got = slurp(path);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
    saw_b += got == b;
    EXPECT_EQ(mode_of(path), 0600u);
  }
  // The writes must really have been cut at different moments.
  EXPECT_GT(saw_b, 0);
}

}  // namespace
}  // namespace vxr::fs
