/*
 * Builds small real file trees in a temporary directory and checks what collect makes of a list of
 * picked paths. A test hands over the paths and reads back either a flat list of numbered entries
 * with a parallel list of sources, or an error. For both limits, the last accepted amount and the
 * first refused one are tried side by side. Every test makes its own directory, so none depends on
 * what another left.
 */
#include "clip/clipxfer_collect.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cx = vxr::core::clipxfer;
namespace fs = std::filesystem;
using vxr::test::TempDir;

namespace {

// The slash is added here; an entry's own path has none even for a folder. One string list can
// then check order and kind together.
std::vector<std::string> paths_of(const cx::Collected& c) {
  std::vector<std::string> out;
  for (const auto& e : c.entries) out.push_back(e.path + (e.dir ? "/" : ""));
  return out;
}

}  // namespace

TEST(Collect, OneFileGivesOneEntryAndItsSource) {
  TempDir t;
  auto f = t.write("ten.bin", "0123456789");
  auto c = cx::collect({f});
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_EQ(c->entries.size(), 1u);
  EXPECT_EQ(c->entries[0], (cx::FileEntry{0, "ten.bin", 10, false}));
  ASSERT_EQ(c->sources.size(), 1u);
  ASSERT_TRUE(c->sources[0]);
  EXPECT_EQ(c->sources[0]->full(), f);
  EXPECT_EQ(c->sources[0]->rel, "ten.bin");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Device and inode tie the source to the very file that was listed, which a path alone does not.
  EXPECT_EQ(c->sources[0]->dev, st.st_dev);
  EXPECT_EQ(c->sources[0]->ino, st.st_ino);
}

TEST(Collect, WalksDepthFirstInByteOrderAndSkipsLinks) {
  TempDir t;
  t.write("D/b.txt", "bb");
  t.write("D/A.txt", "a");
  t.write("D/ab", "");
  t.write("D/a", "");
  fs::create_directories(t / "D/c");
  t.write("D/c/x", "xyz");
  fs::create_symlink(t / "D/A.txt", t / "D/link");
  fs::create_symlink(t / "D", t / "D/c/loop");
  // D/link is met inside D and again as a picked item, and neither gives an entry. Following
  // D/c/loop would enter D again without end. Byte order puts "A.txt" before "a", as 0x41 is below
  // 0x61.
  auto c = cx::collect({t / "D", t / "D/link"});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(paths_of(*c), (std::vector<std::string>{"D/", "D/A.txt", "D/a", "D/ab", "D/b.txt",
                                                    "D/c/", "D/c/x"}));
  // Entry k and source k belong together, so a folder still takes up a slot in sources, an empty
  // one.
  for (size_t k = 0; k < c->entries.size(); ++k) {
    EXPECT_EQ(c->entries[k].i, k);
    EXPECT_EQ(c->sources[k].has_value(), !c->entries[k].dir);
  }
  EXPECT_EQ(c->entries[4].size, 2u);
  EXPECT_EQ(c->sources[6]->full(), t / "D/c/x");
  // The base is the picked item's parent, so rel starts with the item's own name.
  EXPECT_EQ(c->sources[6]->base, t.path());
  EXPECT_EQ(c->sources[6]->rel, "D/c/x");

  // Nothing but a link is a success with no entries, not an error.
  auto link_only = cx::collect({t / "D/link"});
  ASSERT_TRUE(link_only.has_value());
  EXPECT_TRUE(link_only->entries.empty());
}

TEST(Collect, RefusesItemsWithoutANameAndReportsSystemErrors) {
  TempDir t;
  EXPECT_EQ(cx::collect({"/"}).error(), "bad_path");
  EXPECT_EQ(cx::collect({t / ".."}).error(), "bad_path");
  EXPECT_EQ(cx::collect({""}).error(), "bad_path");
  auto missing = cx::collect({t / "missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A trailing slash names the folder itself.
  fs::create_directories(t / "F");
  auto slash = cx::collect({(t / "F").string() + "/"});
  ASSERT_TRUE(slash.has_value());
  EXPECT_EQ(paths_of(*slash), std::vector<std::string>{"F/"});
}

TEST(Collect, TenThousandEntriesAreTheLimitEvenForALink) {
  TempDir t;
  fs::create_directories(t / "many");
  for (int k = 0; k < 9'999; ++k) {
    int fd = ::open((t / "many" / std::to_string(k)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  t.write("one-more", "");
  fs::create_symlink(t / "one-more", t / "link");

  auto at_limit = cx::collect({t / "many"});  // the folder and 9,999 files
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->entries.size(), 10'000u);
  EXPECT_EQ(cx::collect({t / "many", t / "one-more"}).error(), "too_many_files");
  // The link would give no entry, yet it counts as item 10,001.
  EXPECT_EQ(cx::collect({t / "many", t / "link"}).error(), "too_many_files");
}

TEST(Collect, FourGibibytesAreTheLimit) {
  TempDir t;
  // This is 2^32, which a 32-bit sum would wrap to 0.
  constexpr uint64_t k4G = 4'294'967'296ull;
  auto a = t.sparse("a", k4G - 10);
  auto b = t.sparse("b", 10);
  auto c = t.sparse("c", 1);
  auto ok = cx::collect({a, b});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->entries[0].size + ok->entries[1].size, k4G);
  EXPECT_EQ(cx::collect({a, b, c}).error(), "too_large");
}

// Names that are not UTF-8 cannot be written into a JSON offer: the item is
// left out (with whatever it holds) and named for the caller's warning.
TEST(Collect, SkipsNamesThatAreNotUtf8) {
  TempDir t;
  std::string bad = "bad\xff";
  t.write("D/good.txt", "g");
  // The byte 0xff never occurs in UTF-8, and C0 AF is an overlong form of "/".
  t.write(fs::path("D") / bad / "inner.txt", "i");
  t.write(fs::path("D") / ("x\xc0\xafy"), "overlong");
  t.write("top\xfe", "t");
  auto c = cx::collect({t / "D", t / "top\xfe"});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(paths_of(*c), (std::vector<std::string>{"D/", "D/good.txt"}));
  // A skipped folder is named once by its full path; inner.txt inside it is not listed.
  EXPECT_EQ(c->skipped_names, (std::vector<fs::path>{t / "D" / bad, t / "D" / "x\xc0\xafy",
                                                     t / "top\xfe"}));
  // Valid multi-byte names pass.
  t.write("E/z\xc5\xbc\xc3\xb3\xc5\x82w", "");
  auto e = cx::collect({t / "E"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(paths_of(*e), (std::vector<std::string>{"E/", "E/z\xc5\xbc\xc3\xb3\xc5\x82w"}));
}
