// Host offers and their sending, by the permissions at hand: withheld offers,
// the refusals of a request, the watcher's gates, the progress notes' pace,
// and offered files that were swapped on disk before they were asked for.
#include "clip/clipsession/clipsession.h"

#include "clipsession_fixture.h"
#include "eventually.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace clip_test;
using vxr::core::proto::Perm;

namespace {

// The texts of the host's messages of type `t` sent so far on `ch`.
std::vector<json> sent_of(const vxr::test::MemoryChannel& ch, const std::string& t) {
  std::vector<json> out;
  for (const auto& m : ch.sent()) {
    if (auto* text = std::get_if<vxr::core::clip::ChannelText>(&m)) {
      auto j = json::parse(text->text);
      if (j["t"] == t) out.push_back(std::move(j));
    }
  }
  return out;
}

constexpr Perm kNone{.input = true};
constexpr Perm kClipboard{.input = true, .clipboard = true};
constexpr Perm kFiles{.input = true, .files = true};
constexpr Perm kFromHost{.input = true, .files_from_host = true};
constexpr Perm kClipboardFiles{.input = true, .clipboard = true, .files = true};

}  // namespace

// Without files_from_host the viewer hears only that files are there; the
// host user is asked when they are wanted, whatever the own-device switch
// says, and may let them go.
TEST_F(ClipSession, OffersWithoutFilesFromHostNeedTheHostUsersConsent) {
  struct Case {
    const char* name;
    Perm perm;
    bool withheld;
  } cases[] = {
      {"clipboard only", kClipboard, true},
      {"files to the host only", kFiles, true},
      {"clipboard and files to the host", kClipboardFiles, true},
      {"files from the host", kFromHost, false},
  };
  set_auto_approve(true);
  uint32_t id = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxr::test::clear_log();
    (void)take_log();
    set_perm(c.perm);
    auto path = tmp_.write("h" + std::to_string(n++) + "/doc.txt", "twelve bytes");
    run(clip_->offer_host_files({path.string()}, c.perm));
    ASSERT_TRUE(viewer_.wait_ctl("files_offer", static_cast<size_t>(n)));
    auto offer = viewer_.ctl_of("files_offer").back();
    id = offer["id"];
    const std::string state = c.withheld ? "available" : "offered";
    if (c.withheld) {
      EXPECT_EQ(offer, json::parse(fmt::format(
                           R"({{"t":"files_offer","id":{},"files":[],"total":0,"needs_approval":true}})", id)));
    } else {
      EXPECT_EQ(offer["files"].size(), 1u);
      EXPECT_EQ(offer["total"], 12);
      EXPECT_FALSE(offer.contains("needs_approval"));
    }
    EXPECT_TRUE(vxr::test::logged(fmt::format("schowek: oferta {} - 1 pozycji, 12 B{}", id,
                                              c.withheld ? " (bez nazw, za zgoda hosta)" : "")));
    // The host's own records keep the names and sizes either way.
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second["state"], state);
    EXPECT_EQ(log[0].second["files"], json::parse(R"([["doc.txt",12]])"));
    EXPECT_EQ(log[0].second["total"], 12);
    EXPECT_EQ(note_states(id), std::vector<std::string>{state});

    spawn(cs::ClipState::answer_get(clip_, id));
    if (c.withheld) {
      ASSERT_TRUE(wait_note(id, "request"));
      EXPECT_TRUE(vxr::test::logged(
          fmt::format("schowek: podglad prosi o oferte {} (bez uprawnienia - pytam hosta)", id)));
      // The note comes before the viewer has read the state it was sent.
      EXPECT_TRUE(viewer_.wait([&] { return !xfer_states(viewer_, id).empty(); }));
      EXPECT_EQ(xfer_states(viewer_, id), std::vector<std::string>{"awaiting_host"});
      approve(id, true);
    }
    ASSERT_TRUE(wait_note(id, "done"));
    EXPECT_FALSE(cancel_of(viewer_, id).has_value());
    // The host notes "done" once it has sent; the viewer's side may still be
    // reading the piece.
    EXPECT_TRUE(viewer_.wait([&] { return viewer_.blobs().size() == static_cast<size_t>(n); }));
  }
}

// A request the host refuses at once: no question to the host user, no
// transfer report, no note and no log entry.
TEST_F(ClipSession, RequestsForUnknownOrNoLongerPermittedOffersAreRefused) {
  auto path = tmp_.write("h/doc.txt", "abc");
  run(clip_->offer_host_files({path.string()}, perm()));  // offer 1, not withheld
  ASSERT_TRUE(viewer_.wait_ctl("files_offer"));
  (void)take_log();
  const auto notes_before = notes().size();
  struct Case {
    const char* name;
    uint32_t id;
    Perm perm;
    bool auto_approve;
    const char* reason;
    const char* line;
  } cases[] = {
      {"an id never offered", 42, vxr::test::kAttended, false, "unknown_offer",
       "schowek: files_get 42 - nieznana oferta (schowek hosta sie zmienil?)"},
      {"an id never offered, own device", 43, vxr::test::kAttended, true, "unknown_offer",
       "schowek: files_get 43 - nieznana oferta (schowek hosta sie zmienil?)"},
      {"files_from_host withdrawn since the offer", 1, kClipboardFiles, false, "no_permission",
       "schowek: files_get 1 - brak uprawnienia files_from_host"},
      {"withdrawn, own device", 1, kClipboard, true, "no_permission",
       "schowek: files_get 1 - brak uprawnienia files_from_host"},
  };
  size_t cancels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxr::test::clear_log();
    set_perm(c.perm);
    set_auto_approve(c.auto_approve);
    run(cs::ClipState::answer_get(clip_, c.id));
    ASSERT_TRUE(viewer_.wait_ctl("files_cancel", ++cancels));
    auto cancel = viewer_.ctl_of("files_cancel").back();
    EXPECT_EQ(cancel["id"], c.id);
    EXPECT_EQ(cancel["reason"], c.reason);
    EXPECT_TRUE(vxr::test::logged(c.line));
    EXPECT_TRUE(xfer_states(viewer_, c.id).empty());
  }
  EXPECT_EQ(notes().size(), notes_before);
  EXPECT_TRUE(take_log().empty());
  EXPECT_TRUE(viewer_.blobs().empty());
}

class ClipSessionManualClock : public ClipSession {
 protected:
  std::shared_ptr<const rt::Clock> make_clock() override { return manual_; }
  std::shared_ptr<rt::ManualClock> manual_ = std::make_shared<rt::ManualClock>();
};

// The watcher on the manual clock: each pass runs when the test moves the
// clock a second on, and is over once the watcher waits for the next one.
class ClipWatcher : public ClipSessionManualClock {
 protected:
  void start() {
    next_ = manual_->now() + 1s;
    start_watcher();
    ASSERT_TRUE(vxr::test::waits_until(*manual_, next_));  // the first pass is done
  }
  void one_pass() {
    manual_->advance(1s);
    next_ += 1s;
    ASSERT_TRUE(vxr::test::waits_until(*manual_, next_));
  }
  struct Sent {
    size_t clips, offers, withheld, blobs;
    bool operator==(const Sent&) const = default;
  };
  // What the host has sent so far, counted on its own ends.
  Sent sent() {
    auto offers = sent_of(*host_ctl_, "files_offer");
    size_t withheld = 0;
    for (auto& o : offers) withheld += o.contains("needs_approval");
    return {sent_of(*host_ctl_, "clip").size(), offers.size(), withheld,
            sent_of(*host_bin_, "blob").size()};
  }
  // The watcher sleeps on the manual clock: once the session is closed, one
  // more second lets it see that and end.
  void TearDown() override {
    on_strand([&] { shared_->closed = true; });
    manual_->advance(1s);
    ClipSessionManualClock::TearDown();
  }
  rt::Clock::time_point next_;
};

// Text and pictures go with `clipboard`; files with any of `clipboard`,
// `files` and `files_from_host`, named only with `files_from_host`; and
// nothing before the session is authorised.
TEST_F(ClipWatcher, EachKindOfContentGoesOnlyWithItsPermission) {
  enum Kind { kText, kPicture, kFileList };
  struct Case {
    const char* name;
    std::optional<Perm> perm;
    Kind kind;
    Sent more;  // what this pass adds
  } cases[] = {
      {"text, not authorised", std::nullopt, kText, {0, 0, 0, 0}},
      {"text without clipboard", kFromHost, kText, {0, 0, 0, 0}},
      {"text with clipboard", kClipboard, kText, {1, 0, 0, 0}},
      {"picture, not authorised", std::nullopt, kPicture, {0, 0, 0, 0}},
      {"picture without clipboard", kFiles, kPicture, {0, 0, 0, 0}},
      {"picture with clipboard", kClipboard, kPicture, {0, 0, 0, 1}},
      {"files, not authorised", std::nullopt, kFileList, {0, 0, 0, 0}},
      {"files with none of the three", kNone, kFileList, {0, 0, 0, 0}},
      {"files with clipboard", kClipboard, kFileList, {0, 1, 1, 0}},
      {"files with files to the host", kFiles, kFileList, {0, 1, 1, 0}},
      {"files with files from the host", kFromHost, kFileList, {0, 1, 0, 0}},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_perm(c.perm);
    const auto before = sent();
    ++n;
    switch (c.kind) {
      case kText:
        platform_->set_clipboard_text("text " + std::to_string(n));
        break;
      case kPicture:
        platform_->set_clipboard_image(4, 4, pattern(4 * 4 * 4, static_cast<uint8_t>(n)));
        break;
      case kFileList:
        platform_->set_clipboard_files({tmp_.write("h/" + std::to_string(n), "x").string()});
        break;
    }
    one_pass();
    const auto after = sent();
    EXPECT_EQ((Sent{after.clips - before.clips, after.offers - before.offers,
                    after.withheld - before.withheld, after.blobs - before.blobs}),
              c.more);
  }
  // Files copied while they could not go are not offered once the
  // permission comes: the list stays recorded as seen.
  set_perm(kNone);
  platform_->set_clipboard_files({tmp_.write("h/late", "x").string()});
  one_pass();
  const auto before = sent();
  set_perm(vxr::test::kAll);
  one_pass();
  one_pass();
  EXPECT_EQ(sent(), before);
}

// Progress notes of a file being sent come at most every 250 ms of the
// session's clock, checked at each piece read: here the clock moves by a
// step with every piece that goes out.
TEST_F(ClipSessionManualClock, SendProgressIsNotedAtMostEvery250Ms) {
  auto path = tmp_.write("h/five.bin", std::string(5 * 65536, 'p'));
  set_auto_approve(true);
  run(clip_->offer_host_files({path.string()}, perm()));
  struct Case {
    std::chrono::milliseconds step;
    std::vector<uint64_t> pieces;  // after which piece a note comes
  } cases[] = {
      {0ms, {}},
      {125ms, {3, 5}},
      {249ms, {3, 5}},
      {250ms, {2, 3, 4, 5}},
      {600ms, {2, 3, 4, 5}},
  };
  std::atomic<int64_t> step_ms{0};
  host_bin_->set_send_hook([&](const vxr::test::MemoryChannel::Message& m) {
    if (std::holds_alternative<vxr::core::clip::ChannelBinary>(m)) manual_->advance(std::chrono::milliseconds(step_ms.load()));
  });
  size_t dones = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.count());
    step_ms = c.step.count();
    const auto first = notes().size();
    run(cs::ClipState::answer_get(clip_, 1));
    ASSERT_TRUE(viewer_.wait_ctl("files_done", ++dones));
    std::vector<uint64_t> at;
    for (size_t k = first; k < notes().size(); ++k) {
      const auto note = notes()[k];
      if (note.state != "progress") continue;
      EXPECT_EQ(note.done % 65536, 0u);
      EXPECT_EQ(note.total, 5u * 65536);
      EXPECT_TRUE(note.files.empty());
      at.push_back(note.done / 65536);
    }
    EXPECT_EQ(at, c.pieces);
  }
}

// The same pace for an offer the viewer sends: a note when 250 ms have
// passed since the last one (or since the offer was accepted).
TEST_F(ClipSessionManualClock, ReceiveProgressIsNotedAtMostEvery250Ms) {
  struct Case {
    std::vector<std::chrono::milliseconds> gaps;  // before each piece
    std::vector<uint64_t> pieces;                 // after which piece a note comes
  } cases[] = {
      {{0ms, 0ms, 0ms}, {}},
      {{249ms, 1ms, 249ms, 1ms}, {2, 4}},
      {{250ms, 250ms, 100ms, 150ms}, {1, 2, 4}},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    ++id;
    accept_now(id, {{0, "f", 10'000, false}});
    const auto first = notes().size();
    for (auto gap : c.gaps) {
      manual_->advance(gap);
      on_strand([&] { clip_->progress_in(id, 1000); });
    }
    std::vector<uint64_t> at;
    for (size_t k = first; k < notes().size(); ++k) {
      const auto note = notes()[k];
      if (note.id != id || note.state != "progress") continue;
      EXPECT_EQ(note.dir, "to_host");
      EXPECT_EQ(note.total, 10'000u);
      at.push_back(note.done / 1000);
    }
    EXPECT_EQ(at, c.pieces);
    run(clip_->cancel(id, std::nullopt));
  }
}

// An offered file is sent only while it is still the regular file that was
// offered: reached without a link from the copied item's folder, with the
// inode and size it had. Whatever took its place is never read.
TEST_F(ClipSession, AFileSwappedOnDiskSinceTheOfferIsNotSent) {
  tmp_.write("elsewhere/sub/doc.txt", "SECRET");  // same size as each offered file
  tmp_.write("elsewhere/doc.txt", "SECRET");
  struct Case {
    const char* name;
    std::function<void(const fs::path& item)> swap;  // item: the copied folder
  } cases[] = {
      {"the file swapped for a link",
       [&](const fs::path& item) {
         fs::remove(item / "sub/doc.txt");
         fs::create_symlink(tmp_ / "elsewhere/doc.txt", item / "sub/doc.txt");
       }},
      {"its folder swapped for a link",
       [&](const fs::path& item) {
         fs::rename(item / "sub", item / "sub.old");
         fs::create_directory_symlink(tmp_ / "elsewhere/sub", item / "sub");
       }},
      {"the copied folder itself swapped for a link",
       [&](const fs::path& item) {
         fs::rename(item, item.string() + ".old");
         fs::create_directory_symlink(tmp_ / "elsewhere", item);
       }},
      {"another file renamed over it",
       [&](const fs::path& item) {
         fs::copy_file(tmp_ / "elsewhere/doc.txt", item / "sub/new");
         fs::rename(item / "sub/new", item / "sub/doc.txt");
       }},
      {"a FIFO in its place",
       [&](const fs::path& item) {
         fs::remove(item / "sub/doc.txt");
         ASSERT_EQ(::mkfifo((item / "sub/doc.txt").c_str(), 0600), 0);
       }},
  };
  set_auto_approve(true);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = tmp_ / ("h" + std::to_string(n++)) / "D";
    tmp_.write(item / "sub/doc.txt", "public");
    run(clip_->offer_host_files({item.string()}, perm()));
    ASSERT_TRUE(viewer_.wait_ctl("files_offer", static_cast<size_t>(n)));
    uint32_t id = viewer_.ctl_of("files_offer").back()["id"];
    c.swap(item);
    run(cs::ClipState::answer_get(clip_, id));
    ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, id).size() == 2; }));
    auto cancel = cancel_of(viewer_, id);
    EXPECT_EQ(cancel ? (*cancel)["reason"] : json(), "read_error");
    EXPECT_EQ(xfer_states(viewer_, id).back(), "error");
    EXPECT_TRUE(vxr::test::logged_containing("schowek: " + (item / "sub/doc.txt").string() + ": "));
  }
  for (const auto& b : viewer_.blobs()) ADD_FAILURE() << "sent: " << std::string(b.data.begin(), b.data.end());

  // Written in place, the offered file is still the one offered.
  const auto item = tmp_ / "kept" / "D";
  tmp_.write(item / "sub/doc.txt", "public");
  run(clip_->offer_host_files({item.string()}, perm()));
  ASSERT_TRUE(viewer_.wait_ctl("files_offer", static_cast<size_t>(n + 1)));
  uint32_t id = viewer_.ctl_of("files_offer").back()["id"];
  tmp_.write(item / "sub/doc.txt", "PUBLIC");
  run(cs::ClipState::answer_get(clip_, id));
  ASSERT_TRUE(viewer_.wait_ended_blobs(1));
  EXPECT_EQ(viewer_.blobs()[0].data, bytes_of("PUBLIC"));
}
