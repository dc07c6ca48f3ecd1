/*
 * Checks the sending half of ClipX against real files in a temporary folder and an in-memory
 * clipboard. files() turns the copied paths into a numbered offer held per window; read() then
 * serves a file by index and offset while feeding a running digest, and read_sha() ends that pass
 * and returns the digest. The order matters: reading before an offer is refused, and a digest
 * counts a pass that began at offset 0. Other tests swap files between offer and read, count open
 * descriptors through /proc, and cover the size limits, the demo environment variables and the
 * JSON form of an item.
 */
#include "clipx/clipx.h"

#include "memory_clipboard.h"
#include "settings_fixture.h"
#include "temp_dir.h"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

namespace vxr::app::clipx {
namespace {

namespace stdfs = std::filesystem;

// Hashes the whole string in a single update, so an expected digest does not depend on how the
// tested code cuts the file into pieces.
std::string sha_hex(std::string_view data) {
  core::clipxfer::Sha256 sha;
  sha.update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return sha.finish_hex();
}
// Digest of no bytes, which read_sha gives when an offer exists but no pass from offset 0 is under
// way: after failed reads, after a new offer, or for an index outside the offer.
const std::string kEmptySha = sha_hex("");

// Descriptors of this process open on a path at or below `path`.
size_t open_fds_on(const stdfs::path& path) {
  size_t n = 0;
  for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = stdfs::read_symlink(fd.path(), ec);
    // Plain text prefix, not a path comparison: "/t/f" also counts "/t/f.bin". The kernel reports
    // a renamed file under its present name, so a test has to ask for the new one. An entry whose
    // link can't be read counts as no match.
    n += !ec && target.string().starts_with(path.string());
  }
  return n;
}

class ClipxOffer : public testing::Test {
 protected:
  // Clears both variables before the test body, so a demo setting in the caller's environment
  // can't replace the file list that the test puts on the clipboard.
  ClipxOffer() {
    env_.set("VXR_DATA_DIR", std::nullopt);
    env_.set("VXR_DEMO_OFFER", std::nullopt);
  }
  // Keeps the order of the items, so comparing the result checks the listing order as well as the
  // names.
  std::vector<std::string> paths(const std::vector<OfferItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
  }
  test::TempDir tmp_;
  test::EnvGuard env_;
  // Must stay above clipx_: members are initialised in the order of declaration, and Options takes
  // this pointer. The test keeps its own share to change the clipboard under a running ClipX.
  std::shared_ptr<test::MemoryClipboard> board_ = std::make_shared<test::MemoryClipboard>();
  ClipX clipx_{Options{board_}};
};

// Folders are walked in name order with each folder ahead of its contents. Links and special files
// are left out without failing the offer, and so are a copied link, the root folder and an empty
// entry.
TEST_F(ClipxOffer, FolderOrderLinksAndSpecialFiles) {
  tmp_.write("Photos/b", "bb");
  tmp_.write("Photos/a", "a");
  // A backslash is a legal character in a Linux file name; the offer shows it as "/", so this one
  // file is listed as Photos/sub/c/d.
  tmp_.write("Photos/sub/c\\d", "cd");
  stdfs::create_symlink("/etc/passwd", tmp_ / "Photos/link");
  ASSERT_EQ(::mkfifo((tmp_ / "Photos/pipe").c_str(), 0600), 0);
  stdfs::create_symlink(tmp_ / "Photos", tmp_ / "alias");
  board_->set_clipboard_files({(tmp_ / "Photos").string(), "file://" + (tmp_ / "alias").string(), "/", ""});
  auto items = clipx_.files("w");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(paths(*items), (std::vector<std::string>{"Photos", "Photos/a", "Photos/b",
                                                     "Photos/sub", "Photos/sub/c/d"}));
  // An item's index equals its place in the list, and a folder has size 0. Photos/b comes third,
  // so it has index 2, and its two bytes give size 2.
  EXPECT_EQ((*items)[0], (OfferItem{0, "Photos", 0, true}));
  EXPECT_EQ((*items)[2], (OfferItem{2, "Photos/b", 2, false}));
  EXPECT_EQ(to_json((*items)[2]).dump(), R"({"i":2,"path":"Photos/b","size":2,"dir":false})");
}

// Both limits are inclusive: a total of 4 GiB and a list of 10,000 entries still pass, and one
// byte or one entry more gives "too_large".
TEST_F(ClipxOffer, SizeAndEntryLimits) {
  // Two files of 2^31 bytes make 2^32 = 4,294,967,296 bytes, the largest total accepted. Made
  // sparse, they need no such room on disk.
  tmp_.sparse("big/a", 1ull << 31);
  tmp_.sparse("big/b", 1ull << 31);
  Listed list;
  uint64_t total = 0;
  EXPECT_TRUE(walk(tmp_.path(), "big", list, total));  // exactly 4 GiB
  tmp_.sparse("big/c", 1);
  // The list and the total are passed in by the caller, so both are reset here to make the next
  // walk count from nothing.
  list.clear();
  total = 0;
  EXPECT_EQ(walk(tmp_.path(), "big", list, total).error(), "too_large");

  for (int k = 0; k < 9'999; ++k) tmp_.write("many/" + std::to_string(k), "");
  // The link must not use up an entry: 9,999 files and the folder already make 10,000, so counting
  // it would fail the walk below.
  stdfs::create_symlink("/etc", tmp_ / "many/zzlink");
  list.clear();
  total = 0;
  ASSERT_TRUE(walk(tmp_.path(), "many", list, total));  // 10,000 with the folder
  EXPECT_EQ(list.size(), 10'000u);
  tmp_.write("many/extra", "");
  list.clear();
  total = 0;
  EXPECT_EQ(walk(tmp_.path(), "many", list, total).error(), "too_large");
}

// An error from files() must leave the window's earlier offer and its read progress alone. The
// byte read before the failure is still in the digest afterwards.
TEST_F(ClipxOffer, FailedWalkKeepsThePreviousOffer) {
  tmp_.write("one", "1");
  board_->set_clipboard_files({(tmp_ / "one").string()});
  ASSERT_TRUE(clipx_.files("w"));
  ASSERT_TRUE(clipx_.read("w", 0, 0));
  board_->set_clipboard_files({(tmp_ / "missing").string()});
  EXPECT_FALSE(clipx_.files("w"));
  EXPECT_EQ(*clipx_.read_sha("w", 0), sha_hex("1"));
}

TEST_F(ClipxOffer, ReadAndDigestOrder) {
  std::string data(100'000, '\0');
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7);
  tmp_.write("f.bin", data);
  board_->set_clipboard_files({(tmp_ / "f.bin").string()});
  const auto whole = sha_hex(data);

  EXPECT_EQ(clipx_.read("w", 0, 0).error(), "unknown_offer");  // before any offer
  EXPECT_EQ(clipx_.read_sha("w", 0).error(), "unknown_offer");
  ASSERT_TRUE(clipx_.files("w"));
  EXPECT_EQ(clipx_.read("w", 1, 0).error(), "unknown_offer");  // index == length

  // Each case reads at these offsets in turn and then asks for the digest. With 100,000 bytes,
  // offset 0 gives 65,536 bytes, 65536 gives the other 34,464, and 100000 gives an empty piece
  // without an error. A read at 65536 with no pass begun adds nothing, and a second read at 0
  // starts over. The last case reads nothing and follows a complete one, so it also shows that
  // read_sha clears the progress.
  struct Case {
    std::vector<uint64_t> offsets;
    std::string want;
  } cases[] = {
      {{0, 65536, 100000}, whole},
      {{65536, 0, 65536}, whole},
      {{65536}, kEmptySha},
      {{0, 0, 65536}, whole},
      {{}, kEmptySha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsets.size());
    for (auto off : c.offsets) {
      auto got = clipx_.read("w", 0, off);
      ASSERT_TRUE(got);
      // Data is returned even when the piece doesn't count for the digest; offset and digest are
      // separate matters.
      EXPECT_EQ(*got, data.substr(std::min<uint64_t>(off, data.size()), 65536));
    }
    EXPECT_EQ(*clipx_.read_sha("w", 0), c.want);
  }
  // Here read_sha differs from read: an index the offer lacks gives the empty digest, while read
  // answers "unknown_offer".
  EXPECT_EQ(*clipx_.read_sha("w", 99), kEmptySha);  // beyond the offer

  // A new offer discards the read progress.
  ASSERT_TRUE(clipx_.read("w", 0, 0));
  // A clipboard without files is a successful, empty offer, not an error, so it replaces the old
  // one and its half-read file.
  board_->set_clipboard_text("only text");
  auto empty = clipx_.files("w");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*clipx_.read_sha("w", 0), kEmptySha);
}

// The page asks for the copied files whenever its window is focused, also
// while it sends them, and a stream stopped midway may begin again.
TEST_F(ClipxOffer, DigestAcrossARelistingAndARestart) {
  std::string data(100'000, 'a'), changed(100'000, 'b');
  tmp_.write("f.bin", data);
  board_->set_clipboard_files({(tmp_ / "f.bin").string()});
  ASSERT_TRUE(clipx_.files("w"));
  ASSERT_TRUE(clipx_.read("w", 0, 0));
  // Must not reset the digest. If it did, the read at 65536 would find no pass begun, and the
  // digest would be that of no bytes.
  ASSERT_TRUE(clipx_.files("w"));  // the same list while its file is being read
  ASSERT_TRUE(clipx_.read("w", 0, 65536));
  EXPECT_EQ(*clipx_.read_sha("w", 0), sha_hex(data));

  // a read from the start after the file changed digests only the new pass
  ASSERT_TRUE(clipx_.read("w", 0, 0));
  // The new content has the same length, so what gives a stale digest away is the content: 65,536
  // bytes of "a" were already hashed and must be dropped when offset 0 is read again.
  tmp_.write("f.bin", changed);
  ASSERT_TRUE(clipx_.read("w", 0, 0));
  ASSERT_TRUE(clipx_.read("w", 0, 65536));
  EXPECT_EQ(*clipx_.read_sha("w", 0), sha_hex(changed));
}

// The offered path becomes a FIFO, then a link, then nothing, and read gives the same "read_error"
// for each.
TEST_F(ClipxOffer, ReadRefusesWhatIsNoLongerARegularFile) {
  tmp_.write("f", "data");
  tmp_.write("other", "secret");
  board_->set_clipboard_files({(tmp_ / "f").string()});
  ASSERT_TRUE(clipx_.files("w"));
  stdfs::remove(tmp_ / "f");
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((tmp_ / "f").c_str(), 0600), 0);
  EXPECT_EQ(clipx_.read("w", 0, 0).error(), "read_error");  // no hang on the FIFO
  stdfs::remove(tmp_ / "f");
  // The link leads to a regular file, so a check that looks through the link at the type alone
  // would accept it.
  stdfs::create_symlink(tmp_ / "other", tmp_ / "f");
  EXPECT_EQ(clipx_.read("w", 0, 0).error(), "read_error");
  stdfs::remove(tmp_ / "f");
  EXPECT_EQ(clipx_.read("w", 0, 0).error(), "read_error");
  EXPECT_EQ(*clipx_.read_sha("w", 0), kEmptySha);  // failures leave no progress
}

// What was offered is read only where it was offered: every folder from the
// copied item down is opened without following a link, and the file must
// be the one offered (same device and inode). A folder swapped for a link to
// /etc after the offer must not give /etc/passwd away.
TEST_F(ClipxOffer, ReadFollowsNoLinkPutInTheOffersPlace) {
  // Its length sets the size of the test files, so offered file and replacement are equally long
  // and comparing sizes can't tell them apart.
  std::string passwd;
  {
    std::ifstream in("/etc/passwd", std::ios::binary);
    passwd.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(passwd.empty());
  tmp_.write("elsewhere/passwd", std::string(passwd.size(), 'x'));
  struct Case {
    const char* name;
    const char* offered;  // the copied item, below its own folder
    const char* read;     // the entry read, below the copied item's folder
    std::function<void(const stdfs::path& top)> swap;  // top: the copied item
  } cases[] = {
      {"the copied folder swapped for a link to /etc", "cfg", "cfg/passwd",
       [](const stdfs::path& top) {
         // Moved aside rather than deleted: the offered file still exists, but no longer under the
         // offered path.
         stdfs::rename(top, top.string() + ".old");
         stdfs::create_directory_symlink("/etc", top);
       }},
      {"a folder inside it swapped for a link to /etc", "cfg", "cfg/sub/passwd",
       [](const stdfs::path& top) {
         stdfs::rename(top / "sub", top / "sub.old");
         stdfs::create_directory_symlink("/etc", top / "sub");
       }},
      {"the file swapped for a link", "cfg", "cfg/sub/passwd",
       [](const stdfs::path& top) {
         stdfs::remove(top / "sub/passwd");
         stdfs::create_symlink("/etc/passwd", top / "sub/passwd");
       }},
      {"another file renamed over it", "cfg", "cfg/sub/passwd",
       [this](const stdfs::path& top) {
         // The copy is made while the offered file still exists, so the two can't share an inode
         // number. The rename then puts a regular file, with no link anywhere on the path, in its
         // place; the file's identity is what gives it away.
         stdfs::copy_file(tmp_ / "elsewhere/passwd", top / "sub/new");
         stdfs::rename(top / "sub/new", top / "sub/passwd");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so the swap done by one leaves the next a fresh tree.
    const auto folder = tmp_ / ("copied" + std::to_string(n++));
    tmp_.write(folder / c.offered / "passwd", std::string(passwd.size(), 'o'));
    tmp_.write(folder / c.offered / "sub/passwd", std::string(passwd.size(), 'o'));
    board_->set_clipboard_files({(folder / c.offered).string()});
    auto items = clipx_.files("w");
    ASSERT_TRUE(items) << items.error();
    // The size stands for "not found": no item has that index, so the ASSERT_LT below fails if the
    // entry isn't in the offer.
    uint64_t i = items->size();
    for (const auto& item : *items) {
      if (item.path == c.read) i = item.i;
    }
    ASSERT_LT(i, items->size());
    // Proves that the entry can be read before the swap; otherwise the refusal afterwards would
    // show nothing. The substr covers a passwd file longer than one piece.
    ASSERT_EQ(*clipx_.read("w", i, 0), std::string(passwd.size(), 'o').substr(0, kReadChunk));
    c.swap(folder / c.offered);
    // Offset 0 again, so this starts a new pass and the path is opened and checked anew.
    auto got = clipx_.read("w", i, 0);
    // A wrongly successful read is reported by its byte count, which keeps the contents of
    // /etc/passwd out of the test output.
    EXPECT_EQ(got ? "read " + std::to_string(got->size()) + " bytes of what took its place" : got.error(),
              "read_error");
  }
}

// A file is opened, and checked, once per pass: a path changed while it is
// sent does not put another file's bytes into the stream, and the
// descriptor goes at the file's end, at a new offer and at the window's end.
TEST_F(ClipxOffer, OneDescriptorPerFileFromItsFirstPieceToItsEnd) {
  // Two full pieces and a tail of 100 bytes, so there is a first, a middle and a short last read.
  std::string data(2 * kReadChunk + 100, '\0');
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 13);
  tmp_.write("f.bin", data);
  board_->set_clipboard_files({(tmp_ / "f.bin").string()});
  ASSERT_TRUE(clipx_.files("w"));
  ASSERT_EQ(*clipx_.read("w", 0, 0), data.substr(0, kReadChunk));
  EXPECT_EQ(open_fds_on(tmp_ / "f.bin"), 1u);

  // The open descriptor follows the file, not the name. The later pieces must come from the
  // renamed file, although another of equal length now has its path.
  stdfs::rename(tmp_ / "f.bin", tmp_ / "f.old");
  tmp_.write("f.bin", std::string(data.size(), 'x'));
  EXPECT_EQ(clipx_.read("w", 0, kReadChunk).value_or("read_error"), data.substr(kReadChunk, kReadChunk));
  EXPECT_EQ(clipx_.read("w", 0, 2 * kReadChunk).value_or("read_error"), data.substr(2 * kReadChunk));
  // The last piece has been read, yet the descriptor is still open; read_sha is what closes it.
  EXPECT_EQ(open_fds_on(tmp_ / "f.old"), 1u);
  EXPECT_EQ(*clipx_.read_sha("w", 0), sha_hex(data));
  EXPECT_EQ(open_fds_on(tmp_.path()), 0u);
  // The path names another file now: a new pass refuses it.
  EXPECT_EQ(clipx_.read("w", 0, 0).error(), "read_error");

  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"another offer", [&] {
         board_->set_clipboard_files({(tmp_ / "f.old").string()});
         ASSERT_TRUE(clipx_.files("w"));
       }},
      {"the window's end", [&] { clipx_.drop_window("w"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offering the path again takes up the file that is there now, so the refusal above ends with
    // a new offer.
    board_->set_clipboard_files({(tmp_ / "f.bin").string()});
    ASSERT_TRUE(clipx_.files("w"));
    ASSERT_TRUE(clipx_.read("w", 0, 0));
    EXPECT_EQ(open_fds_on(tmp_ / "f.bin"), 1u);
    c.end();
    EXPECT_EQ(open_fds_on(tmp_ / "f.bin"), 0u);
  }
}

// Offers, read progress and their removal are kept per window name. The listing for viewer-2 comes
// while viewer-1 is partway through, and must neither replace its offer nor reset its digest.
TEST_F(ClipxOffer, WindowsHaveTheirOwnOffers) {
  tmp_.write("a", "aaaa");
  tmp_.write("b", "bb");
  board_->set_clipboard_files({(tmp_ / "a").string()});
  ASSERT_TRUE(clipx_.files("viewer-1"));
  ASSERT_TRUE(clipx_.read("viewer-1", 0, 0));
  board_->set_clipboard_files({(tmp_ / "b").string()});
  ASSERT_TRUE(clipx_.files("viewer-2"));  // another window's focus
  EXPECT_EQ(*clipx_.read_sha("viewer-1", 0), sha_hex("aaaa"));
  EXPECT_EQ(*clipx_.read("viewer-2", 0, 0), "bb");
  clipx_.drop_window("viewer-2");
  EXPECT_EQ(clipx_.read("viewer-2", 0, 0).error(), "unknown_offer");
}

TEST_F(ClipxOffer, DemoOfferHook) {
  tmp_.write("x/1", "1");
  tmp_.write("y", "22");
  // Paths are separated by ";", and the empty piece between the two separators is skipped.
  const auto hook = (tmp_ / "x").string() + ";;" + (tmp_ / "y").string();
  tmp_.write("z", "3");
  board_->set_clipboard_files({(tmp_ / "z").string()});
  env_.set("VXR_DEMO_OFFER", hook);
  EXPECT_EQ(paths(*clipx_.files("w")), std::vector<std::string>{"z"});  // no VXR_DATA_DIR
  // An empty value is enough: what switches the hook on is that the variable is set.
  env_.set("VXR_DATA_DIR", "");
  EXPECT_EQ(paths(*clipx_.files("w")), (std::vector<std::string>{"x", "x/1", "y"}));
  EXPECT_TRUE(demo_hooks().offer);
  // An empty hook counts as none, so the list comes from the clipboard again.
  env_.set("VXR_DEMO_OFFER", "");
  EXPECT_EQ(paths(*clipx_.files("w")), std::vector<std::string>{"z"});
}

// None of these hooks works without VXR_DATA_DIR. With it, retry needs its variable merely set,
// while autoget needs a value that isn't empty.
TEST_F(ClipxOffer, DemoHooksPresence) {
  env_.set("VXR_DEMO_AUTOGET", "");
  env_.set("VXR_DEMO_RETRY", "");
  EXPECT_FALSE(demo_retry());
  EXPECT_FALSE(demo_hooks().autoget);
  env_.set("VXR_DATA_DIR", "/x");
  EXPECT_TRUE(demo_retry());
  EXPECT_FALSE(demo_hooks().autoget);  // empty does not count for autoget
  env_.set("VXR_DEMO_AUTOGET", "1");
  EXPECT_TRUE(demo_hooks().autoget);
  EXPECT_FALSE(demo_hooks().offer);
  // This byte can't occur in valid UTF-8, and such a value leaves the hook off.
  env_.set("VXR_DEMO_AUTOGET", "\xFF");
  EXPECT_FALSE(demo_hooks().autoget);
}

// An item may come as an object or as an array in the order index, path, size, dir. Size and dir
// default to 0 and false, and unknown keys are ignored. A missing index or path, a repeated key,
// and a negative or fractional number are refused, even 2.0.
TEST_F(ClipxOffer, OfferItemJson) {
  struct Case {
    std::string text;
    std::optional<OfferItem> want;
  } cases[] = {
      {R"({"i":3,"path":"a/b","size":10,"dir":false})", OfferItem{3, "a/b", 10, false}},
      {R"({"path":"d","i":1,"x":[1,2]})", OfferItem{1, "d", 0, false}},
      {R"({"i":1,"path":"d","dir":true})", OfferItem{1, "d", 0, true}},
      {R"([4,"p",7])", OfferItem{4, "p", 7, false}},
      {R"([4,"p",0,true])", OfferItem{4, "p", 0, true}},
      {R"({"i":1,"i":2,"path":"d"})", std::nullopt},
      {R"({"i":-1,"path":"d"})", std::nullopt},
      {R"({"i":1.5,"path":"d"})", std::nullopt},
      {R"({"i":1,"path":"d","size":2.0})", std::nullopt},
      {R"({"path":"d"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = core::json::read_text<OfferItem>(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    // EXPECT_EQ carries on after a mismatch, so both sides are checked before they are
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace vxr::app::clipx
