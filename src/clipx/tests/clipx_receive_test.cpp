/*
 * Checks the receiving half of ClipX: recv_begin checks an offer and makes its folder, recv_chunk
 * appends bytes, recv_file_end compares length and digest, and recv_done puts the result on the
 * clipboard. State is kept per window and offer id, and cancelling, dropping the window or
 * finishing early discards it with its folder. The tests fix the clock, so folder names are known
 * in advance, and look at the disk, the log and the open descriptors after each step. The rest
 * covers path rules, reveal() and the default download folder.
 */
#include "clipx/clipx.h"

#include "log_capture.h"
#include "memory_clipboard.h"
#include "settings_fixture.h"
#include "temp_dir.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

namespace vxr::app::clipx {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;

// Stands in for the sender, which states the digest at the end of each file.
std::string sha_hex(std::string_view data) {
  core::clipxfer::Sha256 sha;
  sha.update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return sha.finish_hex();
}

// Descriptors of this process open on a path at or below `path`.
size_t open_fds_on(const stdfs::path& path) {
  size_t n = 0;
  for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = stdfs::read_symlink(fd.path(), ec);
    // A text prefix, so a folder's path counts the descriptors on everything below it.
    n += !ec && target.string().starts_with(path.string());
  }
  return n;
}

// 2026-03-09 07:05:00 UTC
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1773039900));

// Runs ClipX with its surroundings replaced: downloads go below the temporary folder, the time
// stands still, and folders to be shown are recorded in opened_ instead of being opened.
class ClipxReceive : public testing::Test {
 protected:
  // The callbacks hold this fixture's address, so ClipX must not outlive it. clipx_ is declared
  // last and therefore destroyed first, while opened_ and tmp_ still exist.
  ClipxReceive() {
    Options o;
    o.clipboard = board_;
    o.receive_root = [this] { return std::expected<stdfs::path, std::string>(root()); };
    o.now = [] { return kWhen; };
    o.open_folder = [this](const stdfs::path& p) -> std::expected<void, std::string> {
      opened_.push_back(p);
      return {};
    };
    clipx_ = std::make_unique<ClipX>(std::move(o));
  }
  // Nothing creates this folder up front, which lets a test check that a refused offer has made
  // nothing at all.
  stdfs::path root() const { return tmp_ / "Downloads/Orvane"; }
  std::expected<void, std::string> chunk(uint32_t id, uint64_t i, std::string_view body,
                                         const std::string& w = "w") {
    return clipx_->recv_chunk(w, id, i, body);
  }

  test::TempDir tmp_;
  std::shared_ptr<test::MemoryClipboard> board_ = std::make_shared<test::MemoryClipboard>();
  std::vector<stdfs::path> opened_;
  std::unique_ptr<ClipX> clipx_;
};

TEST(ClipxReceiveNames, FolderNameAndSafePaths) {
  // UTC time to the second, then the offer id, here 17.
  EXPECT_EQ(receive_folder_name(kWhen, 17), "2026-03-09_07-05-00-17");
  // A time before 1970 is raised to the epoch, so the name never has a negative part.
  EXPECT_EQ(receive_folder_name(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), 1),
            "1970-01-01_00-00-00-1");
  // The rules of received names, the same as the host's, with the code of
  // each refusal; only the splitting is this side's own.
  using Parts = std::vector<std::string>;
  const std::string name255(255, 'n');
  // 17 × 240 + 16 = 4,096 bytes, the longest path accepted; the case with one more "x" is refused
  // although that name, at 241 bytes, is within its own limit of 255.
  std::string path4096;  // 17 names of 240 bytes and 16 "/"
  for (int k = 0; k < 17; ++k) path4096 += (k ? "/" : "") + std::string(240, 'p');
  const Parts parts4096(17, std::string(240, 'p'));
  struct Case {
    // Empty and "." parts are dropped inside a path, but a path that starts with "/" or "./" or
    // ends in "/" is refused. So are names made of dots alone, backslashes, colons and control
    // characters, U+0085 included. "~" is an ordinary name and isn't expanded.
    std::string path;
    std::variant<Parts, std::string> want;  // the parts, or the refusal's code
  } cases[] = {
      {"a/./b", Parts{"a", "b"}},
      {"a//b", Parts{"a", "b"}},
      {"Photos", Parts{"Photos"}},
      {"..a", Parts{"..a"}},
      {"~", Parts{"~"}},
      {"~/.profile", Parts{"~", ".profile"}},
      {"\u00e9t\u00e9/\u00a0x", Parts{"\u00e9t\u00e9", "\u00a0x"}},
      {"a//b/", "bad_path"},
      {"dir/", "bad_path"},
      {"a/../b", "bad_path"},
      {"./a", "bad_path"},
      {"/etc/x", "bad_path"},
      {"a\\b", "bad_path"},
      {"c:d", "bad_path"},
      {"", "bad_path"},
      {"..", "bad_path"},
      {"...", "bad_path"},
      {"a/..../b", "bad_path"},
      {std::string("a\0b", 3), "bad_path"},
      {"a\nb", "bad_path"},
      {"a\x7f", "bad_path"},
      {"a\u0085b", "bad_path"},
      {name255, Parts{name255}},
      {name255 + "n", "name_too_long"},
      {"d/" + name255 + "n", "name_too_long"},
      {std::string(10'000, 'x'), "name_too_long"},
      {path4096, parts4096},
      {path4096 + "x", "name_too_long"},
  };
  for (const auto& c : cases) {
    // Cut short, since some of these paths run to thousands of bytes.
    SCOPED_TRACE(c.path.substr(0, 40));
    auto got = check_rel(c.path);
    if (auto* parts = std::get_if<Parts>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *parts);
      // safe_rel must agree with check_rel in every case; it gives the same parts but no reason
      // for a refusal.
      EXPECT_EQ(safe_rel(c.path), *parts);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<std::string>(c.want));
      EXPECT_EQ(safe_rel(c.path), std::nullopt);
    }
  }
}

TEST_F(ClipxReceive, WholeOfferLandsAndGoesOnTheClipboard) {
  const std::vector<OfferItem> items{{0, "Photos", 0, true},
                                     {1, "Photos/1.jpg", 3, false},
                                     {2, "Photos/2.jpg", 0, false},
                                     {3, "notes.txt", 10, false}};
  // Listed folders are made at once, before the first chunk arrives.
  ASSERT_TRUE(clipx_->recv_begin("w", 17, items));
  const auto dir = root() / "2026-03-09_07-05-00-17";
  EXPECT_TRUE(stdfs::is_directory(dir / "Photos"));
  EXPECT_TRUE(test::logged("pliki: odbiór oferty 17 do " + dir.string() + " (4 pozycji)"));
  ASSERT_TRUE(chunk(17, 1, "abc"));
  ASSERT_TRUE(clipx_->recv_file_end("w", 17, 1, sha_hex("abc")));
  // With no chunk to open it, an empty file has to be created by its end.
  ASSERT_TRUE(clipx_->recv_file_end("w", 17, 2, sha_hex("")));  // empty, no chunk
  ASSERT_TRUE(chunk(17, 3, "0123"));
  // Chunks of 4 and 6 bytes fill the declared 10. The next byte is refused, yet the file can still
  // be finished, so the refused chunk leaves neither data nor digest changed.
  ASSERT_TRUE(chunk(17, 3, "456789"));
  EXPECT_EQ(chunk(17, 3, "x").error(), "too_large");
  std::string upper = sha_hex("0123456789");
  // Digests are compared without regard to letter case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(clipx_->recv_file_end("w", 17, 3, upper));
  EXPECT_TRUE(test::logged("pliki: oferta 17 pozycja 3 odebrana, sha256 zgodny"));
  auto done = clipx_->recv_done("w", 17);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, dir.string());
  // The clipboard gets the top-level items alone: pasting Photos brings its files along, and
  // listing them as well would paste them twice.
  EXPECT_EQ(board_->clipboard_files(),
            (std::vector<std::string>{(dir / "Photos").string(), (dir / "notes.txt").string()}));
  EXPECT_EQ(read_file(dir / "notes.txt"), "0123456789");
  EXPECT_TRUE(stdfs::exists(dir / "Photos/2.jpg"));
  // A finished offer is forgotten, so its id is unknown from here on.
  EXPECT_EQ(clipx_->recv_done("w", 17).error(), "unknown_offer");
}

// The entire offer is checked before anything touches the disk. In the second one the first item
// is fine, and still no folder may appear.
TEST_F(ClipxReceive, BadPathsCreateNothing) {
  const std::vector<std::vector<OfferItem>> offers{
      {{0, "a/../b", 1, false}},
      {{0, "ok", 1, false}, {1, "./a", 1, false}},
      {{0, "/etc/x", 1, false}},
      {{0, "a\\b", 1, false}},
      {{0, "c:d", 1, false}},
      {{0, std::string("a\0b", 3), 1, false}},
      {{0, "same", 1, false}, {1, "same", 1, false}},
      {{0, "a/b", 1, false}, {1, "a//b/", 1, false}},
      {{0, "f", 1, false}, {1, "f/inner", 1, false}},  // a file used as a folder
  };
  for (const auto& items : offers) {
    SCOPED_TRACE(items.back().path);
    EXPECT_EQ(clipx_->recv_begin("w", 1, items).error(), "bad_path");
  }
  // The code of the item that failed is passed on, here a name that is too long rather than a bad
  // path.
  EXPECT_EQ(clipx_->recv_begin("w", 1, {{0, "ok", 0, true}, {1, std::string(10'000, 'n'), 1, false}}).error(),
            "name_too_long");
  EXPECT_FALSE(stdfs::exists(root()));
  // "a/./b" counts as a/b, and its folder may be listed after it. Being used as a parent and then
  // listed as a folder is no conflict, unlike a file used as a parent.
  EXPECT_TRUE(clipx_->recv_begin("w", 1, {{0, "a/./b", 1, false}, {1, "a", 0, true}}));
}

// A file is opened at its first chunk and held to its end: a path changed
// meanwhile does not take the rest of its bytes elsewhere. Its end, the
// offer's cancel and the window's end close it.
TEST_F(ClipxReceive, OneDescriptorPerFileFromItsFirstChunkToItsEnd) {
  ASSERT_TRUE(clipx_->recv_begin("w", 8, {{0, "a.txt", 6, false}, {1, "b.txt", 6, false}}));
  const auto dir = root() / "2026-03-09_07-05-00-8";
  ASSERT_TRUE(chunk(8, 0, "abc"));
  EXPECT_EQ(open_fds_on(dir / "a.txt"), 1u);
  stdfs::rename(dir / "a.txt", dir / "a.moved");
  // An empty file under the old name would catch the second chunk if the path were opened again.
  tmp_.write(dir / "a.txt", "");
  ASSERT_TRUE(chunk(8, 0, "def"));
  EXPECT_EQ(read_file(dir / "a.moved"), "abcdef");
  EXPECT_EQ(read_file(dir / "a.txt"), "");
  ASSERT_TRUE(clipx_->recv_file_end("w", 8, 0, sha_hex("abcdef")));
  // b.txt hasn't had a chunk yet, so it holds no descriptor.
  EXPECT_EQ(open_fds_on(dir), 0u);

  struct Case {
    const char* name;
    std::function<void(uint32_t)> end;
  } cases[] = {
      {"the offer is cancelled", [&](uint32_t id) { clipx_->recv_cancel("w", id); }},
      {"the window's end", [&](uint32_t) { clipx_->drop_window("w"); }},
      {"the offer's end", [&](uint32_t id) { EXPECT_EQ(clipx_->recv_done("w", id).error(), "incomplete"); }},
  };
  uint32_t id = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case goes on with offer 8, whose b.txt is still to come; each later case needs a
    // new offer, as the one before it has been ended.
    if (id != 8) ASSERT_TRUE(clipx_->recv_begin("w", id, {{1, "b.txt", 6, false}}));
    // Three of six bytes, so the file is unfinished and its descriptor is open when the case ends
    // the offer.
    ASSERT_TRUE(chunk(id, 1, "xyz"));
    EXPECT_EQ(open_fds_on(root()), 1u);
    c.end(id);
    EXPECT_EQ(open_fds_on(root()), 0u);
    ++id;
  }
}

// The offer and file a chunk names must be this window's (the ids' own
// reading is the command's: viewer_receive_test).
TEST_F(ClipxReceive, ChunkOfAnotherOfferFileOrWindow) {
  // The index is 7 although this is the sole item: chunks find their file by the index given in
  // the offer, not by its place in the list.
  ASSERT_TRUE(clipx_->recv_begin("w", 5, {{7, "seven", 100, false}}));
  struct Case {
    uint32_t id;
    uint64_t i;
    std::string want;  // empty: success
  } cases[] = {{5, 7, ""}, {6, 7, "unknown_offer"}, {5, 8, "unknown_offer"}, {5, 7, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.i));
    auto got = chunk(c.id, c.i, "x");
    if (c.want.empty()) EXPECT_TRUE(got);
    else EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_EQ(chunk(5, 7, "x", "other-window").error(), "unknown_offer");
}

TEST_F(ClipxReceive, ChecksumShortFileAndIncomplete) {
  ASSERT_TRUE(clipx_->recv_begin("w", 2, {{0, "a", 4, false}, {1, "b", 4, false},
                                          {2, "c", 4, false}}));
  const auto dir = root() / "2026-03-09_07-05-00-2";
  ASSERT_TRUE(chunk(2, 0, "abcd"));
  // A wrong digest deletes the file and closes the item for good: sending the right digest
  // afterwards gives "unknown_offer".
  EXPECT_EQ(clipx_->recv_file_end("w", 2, 0, sha_hex("abcX")).error(), "checksum");
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  EXPECT_TRUE(test::logged("pliki: oferta 2 pozycja 0 odebrana, sha256 NIEZGODNY"));
  EXPECT_EQ(clipx_->recv_file_end("w", 2, 0, sha_hex("abcd")).error(), "unknown_offer");

  // Shorter than declared, though its digest matches what arrived.
  ASSERT_TRUE(chunk(2, 1, "ab"));
  // Length is checked as well as digest. Two of the declared four bytes arrived, and the sender's
  // digest of those two doesn't help.
  EXPECT_EQ(clipx_->recv_file_end("w", 2, 1, sha_hex("ab")).error(), "checksum");
  EXPECT_FALSE(stdfs::exists(dir / "b"));

  // "c" never ended.
  test::clear_log();
  // An offer with a file that never ended is discarded as a whole, folder included. The log counts
  // one missing file: "a" and "b" did end, though badly, so they aren't in that number.
  EXPECT_EQ(clipx_->recv_done("w", 2).error(), "incomplete");
  EXPECT_TRUE(test::logged("pliki: oferta 2 niekompletna - brak 1 plików, usuwam"));
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_EQ(clipx_->recv_done("w", 2).error(), "unknown_offer");
}

TEST_F(ClipxReceive, CancelAndRepeatedBegins) {
  clipx_->recv_cancel("w", 9);  // nothing to cancel: no error
  ASSERT_TRUE(clipx_->recv_begin("w", 9, {{0, "a", 1, false}}));
  // Leaves a file in the first folder, whose content below shows whether the second offer wrote
  // into it.
  ASSERT_TRUE(chunk(9, 0, "1"));
  // The same id again within the same second: a folder of its own.
  ASSERT_TRUE(clipx_->recv_begin("w", 9, {{0, "a", 1, false}}));
  const auto first = root() / "2026-03-09_07-05-00-9";
  // The name is already taken, so "-2" is added instead of mixing two offers in one folder.
  const auto second = root() / "2026-03-09_07-05-00-9-2";
  EXPECT_EQ(read_file(first / "a"), "1");
  ASSERT_TRUE(chunk(9, 0, "2"));
  EXPECT_EQ(read_file(second / "a"), "2");
  EXPECT_EQ(read_file(first / "a"), "1");
  // Cancels the offer that holds the id now, the second.
  clipx_->recv_cancel("w", 9);
  EXPECT_FALSE(stdfs::exists(second));
  EXPECT_TRUE(stdfs::exists(first));  // the replaced entry's folder stays
  EXPECT_TRUE(test::logged("pliki: odbiór oferty 9 przerwany - usuwam " + second.string()));
}

// Window and id together name an offer. Both windows use id 1, and cancelling it in one must not
// disturb the other's transfer.
TEST_F(ClipxReceive, TwoWindowsOfferOneApart) {
  ASSERT_TRUE(clipx_->recv_begin("viewer-a-1", 1, {{0, "a.txt", 1, false}}));
  ASSERT_TRUE(clipx_->recv_begin("viewer-b-2", 1, {{0, "b.txt", 1, false}}));
  ASSERT_TRUE(chunk(1, 0, "A", "viewer-a-1"));
  ASSERT_TRUE(chunk(1, 0, "B", "viewer-b-2"));
  clipx_->recv_cancel("viewer-b-2", 1);
  ASSERT_TRUE(clipx_->recv_file_end("viewer-a-1", 1, 0, sha_hex("A")));
  auto done = clipx_->recv_done("viewer-a-1", 1);
  ASSERT_TRUE(done);
  EXPECT_EQ(read_file(stdfs::path(*done) / "a.txt"), "A");

  ASSERT_TRUE(clipx_->recv_begin("viewer-c-3", 4, {{0, "c", 5, false}}));
  ASSERT_TRUE(chunk(4, 0, "c", "viewer-c-3"));
  // Closing a window removes what it had received in part, just as a cancel does.
  clipx_->drop_window("viewer-c-3");
  EXPECT_FALSE(stdfs::exists(root() / "2026-03-09_07-05-00-4"));
}

TEST_F(ClipxReceive, LinksInTheFolderAreNotFollowed) {
  // The offer lists the file but not its folder "d", which isn't made until a chunk needs it. That
  // leaves room to put a link there first.
  ASSERT_TRUE(clipx_->recv_begin("w", 3, {{0, "d/f", 5, false}}));
  const auto dir = root() / "2026-03-09_07-05-00-3";
  stdfs::create_directories(tmp_ / "outside");
  stdfs::create_directory_symlink(tmp_ / "outside", dir / "d");
  // The folder is opened without following links, so the write fails and nothing lands outside.
  EXPECT_EQ(chunk(3, 0, "x").error(), "write_error");
  EXPECT_TRUE(stdfs::is_empty(tmp_ / "outside"));
}

TEST_F(ClipxReceive, ClipboardFailureKeepsTheFiles) {
  ASSERT_TRUE(clipx_->recv_begin("w", 6, {{0, "a", 1, false}}));
  ASSERT_TRUE(chunk(6, 0, "1"));
  ASSERT_TRUE(clipx_->recv_file_end("w", 6, 0, sha_hex("1")));
  // The files are complete by now and only the clipboard refuses. Its message is passed on as the
  // error, and the folder stays, unlike that of an incomplete offer.
  board_->fail_next_files("no clipboard owner");
  EXPECT_EQ(clipx_->recv_done("w", 6).error(), "no clipboard owner");
  EXPECT_TRUE(stdfs::exists(root() / "2026-03-09_07-05-00-6/a"));
}

// reveal() accepts the receive root and existing folders below it, given as absolute paths. ".."
// is refused even where it would lead back inside, as in sub/.., and a folder whose name merely
// starts like the root's isn't below it.
TEST_F(ClipxReceive, RevealOpensOnlyReceiveFolders) {
  ASSERT_TRUE(clipx_->recv_begin("w", 8, {{0, "sub", 0, true}, {1, "f", 1, false}}));
  ASSERT_TRUE(chunk(8, 1, "1"));
  const auto dir = root() / "2026-03-09_07-05-00-8";
  // A link that sits inside the receive folder but leads out of it.
  stdfs::create_directory_symlink(tmp_.path(), dir / "out");
  struct Case {
    std::string dir;
    bool opens;
  } cases[] = {
      {root().string(), true},
      {dir.string(), true},
      {(dir / "sub").string(), true},
      {dir.string() + "/", true},
      {(dir / "f").string(), false},          // a received file
      {(dir / "out").string(), false},        // a link out
      {(dir / "missing").string(), false},
      {root().parent_path().string(), false},
      {(dir / "../x").string(), false},
      {(dir / "sub/..").string(), false},
      {"Downloads/Orvane", false},
      {(tmp_ / "Downloads/Orvanex").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    opened_.clear();
    auto got = clipx_->reveal(c.dir);
    EXPECT_EQ(got.has_value(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(got.error(), "bad_path");
    }
    // A refused path must not reach the opener at all; the error code alone wouldn't show that.
    EXPECT_EQ(opened_.size(), c.opens ? 1u : 0u);
  }
}

// Showing a folder is the caller's opener's work: without one, nothing is shown.
TEST(ClipxReveal, WithoutAnOpenerNothingIsShown) {
  test::TempDir tmp;
  // The folder exists and lies below the root, so the path is acceptable and the missing opener is
  // the one reason left to fail.
  stdfs::create_directories(tmp / "root/sub");
  Options o;
  o.receive_root = [&] { return std::expected<stdfs::path, std::string>(tmp / "root"); };
  ClipX clipx(std::move(o));
  auto shown = clipx.reveal((tmp / "root/sub").string());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "no opener");
}

}  // namespace
}  // namespace vxr::app::clipx

namespace vxr::app::clipx {
namespace {

// Received files stay where the user keeps downloads: the XDG download
// folder, or ~/Downloads, made when missing, never the runtime folder
// (emptied at logout).
TEST(ClipxReceiveRoot, TheDownloadFolderOfTheUserDirsElseDownloadsMadeWhenMissing) {
  test::TempDir tmp;
  test::EnvGuard env;
  std::filesystem::create_directories(tmp / "home");
  std::filesystem::create_directories(tmp / "run");
  // The XDG rules ask for a runtime folder open to its owner alone; with that met, it stays a
  // usable choice that must still not be taken.
  std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
  env.set("HOME", (tmp / "home").string());
  env.set("XDG_CONFIG_HOME", (tmp / "cfg").string());
  env.set("XDG_RUNTIME_DIR", (tmp / "run").string());
  env.set("XDG_CACHE_HOME", (tmp / "cache").string());
  struct Case {
    const char* what;
    std::optional<std::string> user_dirs;  // cfg/user-dirs.dirs, none: no file
    std::string root;
  } cases[] = {
      {"no user-dirs.dirs, no ~/Downloads", std::nullopt, "home/Downloads/Orvane"},
      {"user-dirs.dirs without a download folder", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "home/Downloads/Orvane"},
      {"a download folder that does not exist yet", "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n", "home/Pobrane/Orvane"},
      {"an absolute download folder", "XDG_DOWNLOAD_DIR=\"" + (tmp / "elsewhere/dl").string() + "\"\n",
       "elsewhere/dl/Orvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders go before each case, so neither an old user-dirs.dirs nor a download folder
    // made earlier affects the next.
    std::filesystem::remove_all(tmp / "cfg");
    std::filesystem::remove_all(tmp / "home");
    std::filesystem::create_directories(tmp / "home");
    if (c.user_dirs) tmp.write("cfg/user-dirs.dirs", *c.user_dirs);
    // Reads the environment and user-dirs.dirs afresh on each call, which is why one process can
    // run all four cases.
    auto root = default_receive_root();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, tmp / c.root);
    // The first offer makes the folder and its receive folder there.
    ClipX clipx(Options{});
    // Options{} has no receive_root, so this goes through the default one and creates every
    // missing folder on the way.
    ASSERT_TRUE(clipx.recv_begin("viewer-1-1", 7, {{0, "a.txt", 1, false}}));
    ASSERT_TRUE(std::filesystem::is_directory(tmp / c.root));
    // Exactly one entry: the offer's own folder. A default-made directory_iterator marks the end.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / c.root), {}), 1);
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "run"));
    clipx.recv_cancel("viewer-1-1", 7);
  }
}

}  // namespace
}  // namespace vxr::app::clipx
