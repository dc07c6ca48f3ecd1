/*
 * Exercises hiding the desktop wallpaper and putting it back, using an in-memory desktop and real
 * files in a temporary directory. A successful hide leaves the old addresses in a JSON state file
 * and every slot on a plain picture beside that file; a successful restore puts the addresses back
 * and removes the state file. While the state file exists a restore is owed, so the tests check
 * slots, recorded changes and that file together. The fixture gives each test its own directory
 * and an emptied log, because log lines are part of what is asserted.
 */
#include "wallpaper/wallpaper.h"

#include "png/png.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
namespace wp = vxr::core::wallpaper;
using vxr::test::logged;
using vxr::test::logged_containing;

namespace {

// Desktop slots in memory, with scripted refusals. Records every change.
class FakeDesktop : public wp::Desktop {
 public:
  std::vector<std::optional<std::string>> slots;
  // An empty optional equals no slot number, so by default nothing is refused.
  std::optional<size_t> refuse_slot;  // set_picture on it fails...
  std::optional<std::string> refuse_only;  // ...for this address only, when set
  std::optional<std::string> unreachable;
  // Holds accepted changes only: a refused call returns before it is recorded, so an empty list
  // means that no slot was changed.
  std::vector<std::pair<size_t, std::string>> sets;

  std::expected<std::vector<std::optional<std::string>>, std::string> pictures() override {
    if (unreachable) return std::unexpected(*unreachable);
    return slots;
  }
  std::expected<void, std::string> set_picture(size_t slot, const std::string& uri) override {
    if (refuse_slot == slot && (!refuse_only || *refuse_only == uri)) {
      return std::unexpected("odmowa systemu");
    }
    sets.emplace_back(slot, uri);
    // at() throws for a slot that does not exist, so a caller that runs past the end fails the
    // test instead of growing the list.
    slots.at(slot) = uri;
    return {};
  }
};

class Wallpaper : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("vxr-wallpaper-" + std::to_string(rd()));
    fs::create_directories(dir_ / "pics");
    state_ = dir_ / "wallpaper.json";
    vxr::test::clear_log();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A picture file under pics/ and its file URL.
  std::string picture(const std::string& name) {
    fs::path p = dir_ / "pics" / name;
    // The temporary stream closes at the end of this statement, so the byte is on disk before the
    // address is returned. The content is no real image; tests that accept such a file show that
    // its content is not decoded.
    std::ofstream(p) << "x";
    return "file://" + p.string();
  }
  // A file that cannot be opened reads as empty text, not as an error.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces whatever the file held, so a loop can reuse the same state path.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string plain_uri() { return "file://" + (dir_ / "vxr-wallpaper.png").string(); }

  fs::path dir_, state_;
  vxr::core::runtime::Runner runner_{vxr::core::runtime::private_thread()};
};

}  // namespace

TEST_F(Wallpaper, HideSavesThenChangesEverySlotAndRestorePutsThemBack) {
  FakeDesktop desk;
  const std::string a = picture("Photo.JPG"), b = picture("slideshow.xml");
  desk.slots = {a, b};

  ASSERT_TRUE(wp::hide(state_, desk, runner_));
  // The saved list is compact JSON in slot order; restore relies on that order, as the addresses
  // carry no slot number.
  EXPECT_EQ(read(state_), "[\"" + a + "\",\"" + b + "\"]");
  // Exactly mode 0600: the mask drops the bits outside the rwx groups, and any group or other
  // access fails the comparison.
  EXPECT_EQ(fs::status(state_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(desk.slots, (std::vector<std::optional<std::string>>{plain_uri(), plain_uri()}));
  EXPECT_TRUE(logged("tapeta ukryta na 2 ekranach"));
  // No temporary files are left beside the state.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.');

  std::ifstream png_in(dir_ / "vxr-wallpaper.png", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> png((std::istreambuf_iterator<char>(png_in)), {});
  auto decoded = vxr::core::png::png_decode(png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_EQ(decoded->height, 16u);
  // Four bytes per pixel: 16 x 16 pixels give 1024 bytes and 256 rounds, each expecting the same
  // opaque dark grey.
  for (size_t i = 0; i < decoded->rgba.size(); i += 4) {
    ASSERT_EQ((std::vector<uint8_t>(decoded->rgba.begin() + i, decoded->rgba.begin() + i + 4)),
              (std::vector<uint8_t>{32, 33, 36, 255}));
  }

  // Hidden already: a second hide changes nothing and succeeds.
  desk.sets.clear();
  // The slots now show the plain picture. A hide that went ahead would save that address over a
  // and b, and the originals would be lost.
  EXPECT_TRUE(wp::hide(state_, desk, runner_));
  EXPECT_TRUE(desk.sets.empty());

  wp::DesktopBackend backend(desk, runner_);
  wp::restore_pending(state_, backend);
  EXPECT_EQ(desk.slots, (std::vector<std::optional<std::string>>{a, b}));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_TRUE(logged("tapeta przywrocona"));
  EXPECT_TRUE(fs::exists(dir_ / "vxr-wallpaper.png"));  // never deleted

  // Nothing owed: restore does nothing and logs nothing.
  vxr::test::clear_log();
  desk.sets.clear();
  wp::restore_pending(state_, backend);
  EXPECT_TRUE(desk.sets.empty());
  EXPECT_TRUE(vxr::test::log_lines().empty());
}

TEST_F(Wallpaper, HideRefusesWhatIsNoPlainPictureWithoutChangingAnything) {
  // Slot 0 is acceptable in every case, so the outcome depends on the second slot, and one bad
  // slot is enough to refuse the whole hide.
  const std::string jpg = picture("a.JPG");
  fs::create_directories(dir_ / "pics" / "folder.png");
  // A link is judged by what it points to, so this one counts as a picture.
  fs::create_symlink(dir_ / "pics" / "a.JPG", dir_ / "pics" / "link.jpeg");
  struct Case {
    const char* name;
    std::optional<std::string> second;
    std::string listed;  // how the second address appears in the message
    bool ok;
  } cases[] = {
      {"outside the list", picture("b.svg"), "", false},
      {"no address", std::nullopt, "None", false},
      {"not a file URL", "https://example.org/a.jpg", "", false},
      {"no URL at all", "/plain/path.jpg", "", false},
      {"missing file", "file://" + (dir_ / "pics" / "gone.jpg").string(), "", false},
      {"a folder", "file://" + (dir_ / "pics" / "folder.png").string(), "", false},
      {"a link to a picture", "file://" + (dir_ / "pics" / "link.jpeg").string(), "", true},
      {"an escaped name", (picture("q\" x.bmp"), "file://" + (dir_ / "pics").string() + "/q%22%20x.bmp"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desk;
    desk.slots = {jpg, c.second};
    auto r = wp::hide(state_, desk, runner_);
    if (c.ok) {
      EXPECT_TRUE(r);
      // Without this the next hide would find a restore owed and succeed without looking at its
      // addresses.
      fs::remove(state_);
      continue;
    }
    std::string second = c.second ? "Some(\"" + *c.second + "\")" : c.listed;
    EXPECT_EQ(r, std::unexpected("tapeta nie jest zwyklym obrazem: [Some(\"" + jpg + "\"), " + second + "]"));
    EXPECT_TRUE(desk.sets.empty());
    EXPECT_FALSE(fs::exists(state_));
    // The plain picture is written even when the hide is then refused; only the slots and the
    // state file must stay untouched.
    EXPECT_TRUE(fs::exists(dir_ / "vxr-wallpaper.png"));
  }
}

TEST_F(Wallpaper, DebugListEscapesQuotesAndBackslashes) {
  FakeDesktop desk;
  // The address holds one quote and one backslash. In the raw string expected below, each has a
  // backslash put before it.
  desk.slots = {"file:///no\"such\\file.svg"};
  EXPECT_EQ(wp::hide(state_, desk, runner_),
            std::unexpected(std::string(R"(tapeta nie jest zwyklym obrazem: [Some("file:///no\"such\\file.svg")])")));
}

TEST_F(Wallpaper, RefusalDuringHidePutsBackTheSlotsAlreadyChanged) {
  FakeDesktop desk;
  const std::string a = picture("a.png"), b = picture("b.webp");
  desk.slots = {a, b};
  desk.refuse_slot = 1;
  // Only the plain picture is refused on slot 1, so putting b back there would still be accepted.
  desk.refuse_only = plain_uri();
  EXPECT_EQ(wp::hide(state_, desk, runner_), std::unexpected(std::string("odmowa systemu")));
  // Slot 0 went from a to the plain picture and back to a; slot 1 never left b.
  EXPECT_EQ(desk.slots, (std::vector<std::optional<std::string>>{a, b}));
  // Everything is back in place, so nothing is owed and a later hide can start afresh.
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_TRUE(logged("tapeta przywrocona"));
}

TEST_F(Wallpaper, HideFailuresBeforeTheDesktopIsTouched) {
  FakeDesktop desk;
  desk.slots = {picture("a.png")};
  // A bare file name has an empty parent path, which leaves no directory to put the plain picture
  // in.
  EXPECT_EQ(wp::hide("wallpaper.json", desk, runner_), std::unexpected(std::string("katalog")));
  // The missing directory is not created; the system's error text comes back as it is.
  EXPECT_EQ(wp::hide(dir_ / "missing" / "wallpaper.json", desk, runner_),
            std::unexpected(std::string("No such file or directory")));
  desk.unreachable = "tapeta: brak schematu GSettings x - zmiana tapety niemozliwa";
  EXPECT_EQ(wp::hide(state_, desk, runner_), std::unexpected(*desk.unreachable));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_TRUE(desk.sets.empty());
}

TEST_F(Wallpaper, MainLoopNotAnsweringChangesNothing) {
  FakeDesktop desk;
  desk.slots = {picture("a.png")};
  // The first function drops the job it is given, so work meant for the main loop never runs.
  vxr::core::runtime::MainThread dead{[](std::function<void()>) {}, [] { return std::optional(false); }};
  // The clock runs twenty times faster, which shortens the real wait: 10 s on it pass in 0.5 s.
  vxr::core::runtime::Runner runner(dead, std::make_shared<vxr::core::runtime::ScaledClock>(20.0));
  EXPECT_EQ(wp::hide(state_, desk, runner), std::unexpected(std::string("brak glownej petli zdarzen")));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_TRUE(desk.sets.empty());
}

TEST_F(Wallpaper, RestorePairsSavedAddressesWithSlotsByPosition) {
  const std::string a = picture("a.png"), b = picture("b.png"), c = picture("c.png");
  const std::string now = "file:///now.png";
  struct Case {
    const char* name;
    std::string saved;
    // The number of slots may differ from the number saved, as when a screen was added or removed
    // in between. Surplus addresses are ignored and surplus slots keep their picture.
    size_t slots;
    std::vector<std::optional<std::string>> expect;
  } cases[] = {
      {"three saved, two slots", "[\"" + a + "\",\"" + b + "\",\"" + c + "\"]", 2, {a, b}},
      {"one saved, two slots", "[\"" + a + "\"]", 2, {a, now}},
      {"null leaves the slot alone", "[null,\"" + b + "\"]", 2, {now, b}},
      {"no URL leaves the slot alone", "[\"not a url\",\"" + b + "\"]", 2, {now, b}},
      {"empty list", "[]", 1, {now}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    FakeDesktop desk;
    // Every slot starts on the same address, so one that still shows it was left alone. With
    // [null, b] slot 0 keeps it and slot 1 gets b: a null still takes up its position.
    desk.slots.assign(cs.slots, now);
    write(state_, cs.saved);
    wp::DesktopBackend backend(desk, runner_);
    wp::restore_pending(state_, backend);
    EXPECT_EQ(desk.slots, cs.expect);
    // Skipped entries do not count as failures, so the file goes even when no slot was changed.
    EXPECT_FALSE(fs::exists(state_));
  }
}

TEST_F(Wallpaper, FailedRestoreKeepsTheFileForTheNextTry) {
  FakeDesktop desk;
  const std::string a = picture("a.png"), b = picture("b.png");
  desk.slots = {"file:///x.png", "file:///y.png"};
  // With no address given in refuse_only, slot 0 refuses everything.
  desk.refuse_slot = 0;
  write(state_, "[\"" + a + "\",\"" + b + "\"]");
  wp::DesktopBackend backend(desk, runner_);
  wp::restore_pending(state_, backend);
  EXPECT_TRUE(logged("tapeta: przywracanie: odmowa systemu (sprobuje przy nastepnym starcie)"));
  EXPECT_TRUE(fs::exists(state_));
  EXPECT_TRUE(desk.sets.empty());  // slots after the refusal are not touched

  // While the restore is owed, hide is a no-op that succeeds.
  EXPECT_TRUE(wp::hide(state_, desk, runner_));
  EXPECT_TRUE(desk.sets.empty());

  // The next try starts again from the same file and covers both slots, not just the one that was
  // refused.
  desk.refuse_slot.reset();
  wp::restore_pending(state_, backend);
  EXPECT_EQ(desk.slots, (std::vector<std::optional<std::string>>{a, b}));
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(Wallpaper, MalformedStateIsSetAsideAndHidingWorksAgain) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", "[\"file:///a.png"},
      {"not json", "tapeta"},
      {"object", "{}"},
      {"number element", "[1]"},
      {"trailing text", "[] x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desk;
    const std::string a = picture("a.png");
    desk.slots = {a};
    wp::DesktopBackend backend(desk, runner_);

    // At start-up: warned about and moved aside, not kept for ever.
    write(state_, c.text);
    vxr::test::clear_log();
    wp::restore_pending(state_, backend);
    EXPECT_FALSE(fs::exists(state_));
    // The text is kept unchanged for inspection. The loop never deletes this file, so from the
    // second write on the move has to replace an older one.
    EXPECT_EQ(read(dir_ / "wallpaper.json.bad"), c.text);
    EXPECT_TRUE(logged_containing("tapeta: uszkodzony " + state_.string() + ": "));
    EXPECT_TRUE(desk.sets.empty());

    // Found by a hide: moved aside too, and the hide really hides.
    write(state_, c.text);
    vxr::test::clear_log();
    ASSERT_TRUE(wp::hide(state_, desk, runner_));
    EXPECT_TRUE(logged_containing("odlozony jako"));
    EXPECT_EQ(desk.slots, (std::vector<std::optional<std::string>>{plain_uri()}));
    // The damaged text is gone and the state file holds the address that was on the desktop just
    // before this hide.
    EXPECT_EQ(read(state_), "[\"" + a + "\"]");
    wp::restore_pending(state_, backend);
    EXPECT_EQ(desk.slots, (std::vector<std::optional<std::string>>{a}));
  }
}

TEST_F(Wallpaper, UnreadableStateIsOwedNotDiscarded) {
  // A state that cannot be read now may be readable later: it stays owed.
  FakeDesktop desk;
  desk.slots = {picture("a.png")};
  // A directory in place of the file can be found but not read as text. Unlike removed
  // permissions, this also fails for root.
  fs::create_directory(state_);
  wp::DesktopBackend backend(desk, runner_);
  wp::restore_pending(state_, backend);
  EXPECT_TRUE(logged("tapeta: przywracanie: Is a directory (sprobuje przy nastepnym starcie)"));
  EXPECT_TRUE(fs::is_directory(state_));
  // Hide takes the unreadable state as a restore still owed, so it succeeds and leaves the desktop
  // alone.
  EXPECT_TRUE(wp::hide(state_, desk, runner_));
  EXPECT_TRUE(desk.sets.empty());
}

TEST(WallpaperProcess, WithoutDataDirectoryHideFailsAndRestoreDoesNothing) {
  // The calls without arguments below depend on this: the test process has no data directory,
  // hence no state path.
  EXPECT_EQ(wp::state_path(), std::nullopt);
  EXPECT_EQ(wp::hide(), std::unexpected(std::string("brak katalogu stanu")));
  vxr::test::clear_log();
  wp::restore();
  // Having no state path is no error for restore, so it does not even warn.
  EXPECT_TRUE(vxr::test::log_lines().empty());
}

TEST(PlainPicture, ExtensionsInAnyCase) {
  // The process number keeps parallel runs apart.
  auto dir = fs::temp_directory_path() / ("vxr-plain-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {{"a.jpg", true}, {"a.JPEG", true}, {"a.Png", true},  {"a.gif", true},
               {"a.tif", true}, {"a.TIFF", true}, {"a.bmp", true},  {"a.heic", true},
               {"a.webp", true}, {"a.xml", true}, {"a.svg", false}, {"jpg", false},
               {"a.", false},   {"a.jpg.gz", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file has the same content, so only the name can decide. The last extension counts:
    // a.jpg.gz is refused for its .gz, and a file named just jpg has no extension at all.
    std::ofstream(dir / c.name) << "x";
    EXPECT_EQ(wp::is_plain_picture(dir / c.name), c.plain);
  }
  // A fitting extension is not enough; the file must exist.
  EXPECT_FALSE(wp::is_plain_picture(dir / "missing.jpg"));
  fs::remove_all(dir);
}
