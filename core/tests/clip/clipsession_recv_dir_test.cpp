#include "clip/clipsession/recv_dir.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace cs = vxr::core::clipsession;
namespace fs = std::filesystem;
using vxr::test::TempDir;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    if (const char* old = std::getenv(name)) {
      saved_.emplace_back(name, std::string(old));
    } else {
      saved_.emplace_back(name, std::nullopt);
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes `levels` nested folders "d" below `top`, with a file and a link out
// of the tree every 100 levels, holding two descriptors at most.
void make_deep_tree(const fs::path& top, size_t levels, const fs::path& outside) {
  fs::create_directories(top);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (size_t k = 0; k < levels; ++k) {
    if (k % 100 == 0) {
      int f = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(f, 0);
      ::close(f);
      ASSERT_EQ(::symlinkat(outside.c_str(), dir, "out"), 0);
    }
    ASSERT_EQ(::mkdirat(dir, "d", 0700), 0) << k;
    int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0) << k;
    dir = next;
  }
  ::close(dir);
}

// Runs `f` with at most `limit` open files for this process.
template <class F>
void with_open_file_limit(rlim_t limit, F f) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  f();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace

TEST(ReceiveBase, PrefersTheRuntimeFolderAndFallsBackToTheCache) {
  TempDir t;
  fs::create_directories(t / "run");
  ::chmod((t / "run").c_str(), 0700);
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", (t / "run").string());
  env.set("XDG_CACHE_HOME", (t / "cache").string());
  auto base = cs::default_receive_base();
  ASSERT_TRUE(base.has_value()) << base.error();
  EXPECT_EQ(*base, t / "run" / "vxr-clip");
  EXPECT_EQ(mode_of(*base), 0700u);

  // A vxr-clip that belongs to someone else is not used.
  fs::remove(*base);
  fs::create_directories(*base);
  ASSERT_EQ(::chown(base->c_str(), 65534, 65534), 0);
  auto fallback = cs::default_receive_base();
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(*fallback, t / "cache" / "vxr-clip");
  EXPECT_EQ(mode_of(*fallback), 0700u);

  // Without a runtime folder the cache is used too; a link there is refused.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(cs::default_receive_base().value(), t / "cache" / "vxr-clip");
  fs::remove(t / "cache" / "vxr-clip");
  fs::create_directories(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", t / "cache" / "vxr-clip");
  EXPECT_FALSE(cs::default_receive_base().has_value());
}

TEST(ReceiveBase, NarrowsAnOwnFolderThatOthersCanRead) {
  TempDir t;
  fs::create_directories(t / "vxr-clip");
  ::chmod((t / "vxr-clip").c_str(), 0777);
  ASSERT_TRUE(cs::ensure_private_dir(t / "vxr-clip", false).has_value());
  EXPECT_EQ(mode_of(t / "vxr-clip"), 0700u);
}

TEST(SessionComponent, FiltersTheIdAndIsUniquePerSession) {
  auto a = cs::session_component("ab/C-1_2");
  auto b = cs::session_component("ab/C-1_2");
  ASSERT_EQ(a.size(), std::string("abC-12-").size() + 16);
  EXPECT_EQ(a.substr(0, 7), "abC-12-");
  EXPECT_NE(a, b);
  EXPECT_EQ(cs::session_component("_/").size(), 17u);
}

TEST(BelowBase, CreatesPrivatelyAndNeverFollowsLinks) {
  TempDir t;
  auto base = t / "base";
  fs::create_directories(base);
  fs::create_directories(t / "outside");
  t.write("outside/keep.txt", "keep");

  auto f = cs::create_file_below(base, fs::path("s1") / "7" / "D" / "a.txt");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(mode_of(base / "s1"), 0700u);
  EXPECT_EQ(mode_of(base / "s1/7/D"), 0700u);
  EXPECT_EQ(mode_of(base / "s1/7/D/a.txt"), 0600u);
  ASSERT_TRUE(cs::write_all(f->get(), reinterpret_cast<const uint8_t*>("abc"), 3).has_value());
  EXPECT_EQ(vxr::test::read_file(base / "s1/7/D/a.txt"), "abc");

  // A link planted as a folder or as the file itself stops the creation.
  fs::create_directory_symlink(t / "outside", base / "s1/7/L");
  EXPECT_FALSE(cs::create_file_below(base, fs::path("s1/7/L/x.txt")).has_value());
  fs::create_symlink(t / "outside/keep.txt", base / "s1/7/F");
  EXPECT_FALSE(cs::create_file_below(base, fs::path("s1/7/F")).has_value());
  EXPECT_FALSE(fs::exists(t / "outside/x.txt"));
  EXPECT_EQ(vxr::test::read_file(t / "outside/keep.txt"), "keep");

  // Deleting removes the links themselves, never what they point to.
  ASSERT_TRUE(cs::remove_below(base, fs::path("s1/7")).has_value());
  EXPECT_FALSE(fs::exists(base / "s1/7"));
  EXPECT_TRUE(fs::exists(base / "s1"));
  EXPECT_EQ(vxr::test::read_file(t / "outside/keep.txt"), "keep");
  EXPECT_TRUE(cs::remove_below(base, fs::path("s1/7")).has_value());  // gone already
  EXPECT_TRUE(cs::remove_below(base, fs::path("nope/7")).has_value());

  // A link in place of an ancestor is not walked through for deletion.
  fs::create_directory_symlink(t / "outside", base / "s2");
  EXPECT_FALSE(cs::remove_below(base, fs::path("s2/keep.txt")).has_value());
  EXPECT_TRUE(fs::exists(t / "outside/keep.txt"));
}

// Deleting holds no descriptor per level: at a limit of 256 open files the
// deepest tree an offer can make (64 levels below the session and offer
// folders) goes, and so does one far deeper than any offer could make.
TEST(BelowBase, DeletesTreesOfAnyDepthAtALowOpenFileLimit) {
  for (size_t levels : {size_t{66}, size_t{2'047}}) {
    SCOPED_TRACE(levels);
    TempDir t;
    auto base = t / "base";
    fs::create_directories(t / "outside");
    t.write("outside/keep.txt", "keep");
    make_deep_tree(base / "s1", levels, t / "outside");
    std::expected<void, std::string> removed;
    with_open_file_limit(256, [&] { removed = cs::remove_below(base, "s1"); });
    EXPECT_TRUE(removed.has_value()) << removed.error();
    EXPECT_FALSE(fs::exists(base / "s1"));
    EXPECT_EQ(vxr::test::read_file(t / "outside/keep.txt"), "keep");
  }
}
