#include "fs/walk_below.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vxr::fs {
namespace {

namespace stdfs = std::filesystem;

class WalkBelow : public testing::Test {
 protected:
  WalkBelow() {
    std::string tmpl = (stdfs::temp_directory_path() / "vxr-walk-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    // base/D/sub/f.txt, a link base/L to base/D, a link base/D/l.txt to f.txt,
    // a folder beside base holding what a link could lead to, and a link to
    // base itself.
    stdfs::create_directories(root_ / "base/D/sub");
    std::ofstream(root_ / "base/D/sub/f.txt") << "inside";
    stdfs::create_directories(root_ / "outside/sub");
    std::ofstream(root_ / "outside/sub/f.txt") << "secret";
    stdfs::create_directory_symlink(root_ / "base/D", root_ / "base/L");
    stdfs::create_directory_symlink(root_ / "outside/sub", root_ / "base/D/out");
    stdfs::create_symlink(root_ / "outside/sub/f.txt", root_ / "base/D/sub/l.txt");
    stdfs::create_directory_symlink(root_ / "base", root_ / "alias");
  }
  ~WalkBelow() override { stdfs::remove_all(root_); }

  static std::string read_all(int fd) {
    std::string out(64, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  stdfs::path root_;
};

// Every component below the base is a real folder, or the walk fails; the
// base is taken as named unless told otherwise.
TEST_F(WalkBelow, NoLinkBelowTheBaseIsFollowed) {
  struct Case {
    const char* name;
    const char* base;  // below root_
    const char* rel;
    bool follow_base;
    int error;  // 0: opens
  } cases[] = {
      {"a real chain", "base", "D/sub/f.txt", true, 0},
      {"a base that is a link, followed", "alias", "D/sub/f.txt", true, 0},
      {"a base that is a link, refused", "alias", "D/sub/f.txt", false, ENOTDIR},
      {"a real base, not to be followed", "base", "D/sub/f.txt", false, 0},
      {"a folder swapped for a link", "base", "L/sub/f.txt", true, ENOTDIR},
      {"a link deeper down", "base", "D/out/f.txt", true, ENOTDIR},
      {"the file itself a link", "base", "D/sub/l.txt", true, ELOOP},
      {"a missing folder", "base", "D/none/f.txt", true, ENOENT},
      {"a file on the way", "base", "D/sub/f.txt/x", true, ENOTDIR},
      {"climbing out", "base", "D/../../outside/sub/f.txt", true, EINVAL},
      {"a dot", "base", "D/./sub/f.txt", true, EINVAL},
      {"no name", "base", "D/sub/", true, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = open_file_below(root_ / c.base, c.rel, O_RDONLY, 0, {.follow_base = c.follow_base});
    if (c.error == 0) {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_EQ(read_all(fd->get()), "inside");
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().value(), c.error) << fd.error().message();
    }
  }
  auto folder = open_folder_below(root_ / "base", "D/sub");
  ASSERT_TRUE(folder);
  struct stat st;
  ASSERT_EQ(::fstat(folder->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(open_folder_below(root_ / "base", "L").error().value(), ENOTDIR);
  EXPECT_TRUE(open_folder_below(root_ / "base", "")) << "an empty path is the base itself";
}

// Missing folders are made with the mode asked for (before the umask), never
// through a link, and the file with its own mode and flags.
TEST_F(WalkBelow, MakesFoldersAndFilesWithTheModesAsked) {
  const mode_t old_mask = ::umask(022);
  struct Case {
    mode_t folder, file;
    mode_t want_folder, want_file;
  } cases[] = {{0700, 0600, 0700, 0600}, {0777, 0666, 0755, 0644}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const auto rel = stdfs::path("new" + std::to_string(n++)) / "a" / "f.bin";
    auto fd = open_file_below(root_ / "base", rel, O_WRONLY | O_CREAT | O_EXCL, c.file,
                              {.make_mode = c.folder});
    ASSERT_TRUE(fd) << fd.error().message();
    struct stat st;
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want_file);
    ASSERT_EQ(::stat((root_ / "base" / rel.parent_path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want_folder);
  }
  ::umask(old_mask);
  // Without a mode nothing is made; with one, a link is still not passed.
  EXPECT_EQ(open_folder_below(root_ / "base", "nope/x").error().value(), ENOENT);
  EXPECT_FALSE(stdfs::exists(root_ / "base/nope"));
  EXPECT_EQ(open_file_below(root_ / "base", "L/made/f", O_WRONLY | O_CREAT, 0600, {.make_mode = 0700})
                .error()
                .value(),
            ENOTDIR);
  EXPECT_FALSE(stdfs::exists(root_ / "base/D/made"));
  EXPECT_EQ(open_file_below(root_ / "base", "D/sub/l.txt", O_WRONLY | O_CREAT, 0600).error().value(),
            ELOOP);
  std::ifstream secret(root_ / "outside/sub/f.txt");
  std::string text;
  secret >> text;
  EXPECT_EQ(text, "secret");
}

}  // namespace
}  // namespace vxr::fs
