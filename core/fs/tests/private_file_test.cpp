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
#include <cstdlib>
#include <fstream>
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

TEST_F(PrivateFile, StaleTemporaryFileOfThisProcessIdIsReplaced) {
  const auto path = root_ / "config.json";
  const auto tmp = private_temp_path(path);
  EXPECT_EQ(tmp.filename().string(), "config.json.tmp" + std::to_string(::getpid()));
  { std::ofstream(tmp) << "half a write from a crashed process"; }
  ::chmod(tmp.c_str(), 0444);
  ASSERT_TRUE(write_private(path, "whole"));
  EXPECT_EQ(slurp(path), "whole");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"config.json"});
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
