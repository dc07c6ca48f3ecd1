#include "clip/clipsession/clipsession.h"

#include "clipsession_fixture.h"
#include "eventually.h"

#include <fcntl.h>
#include <unistd.h>

using namespace clip_test;

namespace {

std::vector<cx::FileEntry> flat_files(size_t n, uint64_t size = 0) {
  std::vector<cx::FileEntry> out;
  for (size_t k = 0; k < n; ++k) {
    std::string name = "f";
    name += std::to_string(k);
    out.push_back({static_cast<uint32_t>(k), std::move(name), size, false});
  }
  return out;
}

// `chains` folder entries, each `depth` components deep ("c<k>/x/x/..."):
// one entry per chain, the folders above it implied.
std::vector<cx::FileEntry> deep_folders(size_t chains, size_t depth) {
  std::vector<cx::FileEntry> out;
  for (size_t k = 0; k < chains; ++k) {
    std::string path = "c" + std::to_string(k);
    for (size_t d = 1; d < depth; ++d) path += "/x";
    out.push_back({static_cast<uint32_t>(k), std::move(path), 0, true});
  }
  return out;
}

// Every entry below `root`, folders included.
size_t entries_below(const fs::path& root) {
  if (!fs::exists(root)) return 0;
  return static_cast<size_t>(std::distance(fs::recursive_directory_iterator(root), {}));
}

}  // namespace

// ---- viewer offers ------------------------------------------------------------

TEST_F(ClipSession, AcceptOfferChecksShapeSizeAndSpace) {
  constexpr uint64_t k4G = 4'294'967'296ull;
  auto numbered_from_1 = flat_files(2);
  numbered_from_1[0].i = 1;
  numbered_from_1[1].i = 2;
  struct Case {
    std::string name;
    std::vector<cx::FileEntry> entries;
    std::string reason;  // empty: accepted
    uint64_t free = 1ull << 40;
  } cases[] = {
      {"empty", {}, "bad_offer"},
      {"10,001 entries", flat_files(10'001), "bad_offer"},
      {"10,000 entries", flat_files(10'000), ""},
      {"numbered from 1", numbered_from_1, "bad_path"},
      {"unsafe path", {{0, "../x", 1, false}}, "bad_path"},
      {"colon", {{0, "C:x", 1, false}}, "bad_path"},
      {"a 10,000-byte name", {{0, std::string(10'000, 'n'), 1, false}}, "name_too_long"},
      {"a folder as dir/", {{0, "dir/", 0, true}}, "bad_path"},
      {"a control character", {{0, "a\nb", 1, false}}, "bad_path"},
      {"dots only", {{0, "...", 1, false}}, "bad_path"},
      {"~ is a name", {{0, "~", 0, true}, {1, "~/.profile", 1, false}}, ""},
      {"duplicate path", {{0, "a", 1, false}, {1, "a", 1, false}}, "bad_path"},
      {"file as folder", {{0, "a", 1, false}, {1, "a/b", 1, false}}, "bad_path"},
      {"dir then its file", {{0, "a", 0, true}, {1, "a/b", 1, false}}, ""},
      {"exactly 4 GiB", {{0, "a", k4G - 1, false}, {1, "b", 1, false}}, ""},
      {"4 GiB and a byte", {{0, "a", k4G, false}, {1, "b", 1, false}}, "too_large"},
      {"saturating total", {{0, "a", UINT64_MAX, false}, {1, "b", 5, false}}, "too_large"},
      {"disk too full", {{0, "a", 1000, false}}, "too_large", 1000 + cs::kFreeSpaceReserve - 1},
      {"disk just enough", {{0, "a", 1000, false}}, "", 1000 + cs::kFreeSpaceReserve},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    free_ = c.free;
    accept_now(id, c.entries);
    if (c.reason.empty()) {
      EXPECT_FALSE(cancel_of(viewer_, id).has_value());
      EXPECT_TRUE(viewer_.wait([&] {
        for (auto& m : viewer_.ctl_of("files_get")) {
          if (m["id"] == id) return true;
        }
        return false;
      }));
      EXPECT_TRUE(fs::is_directory(incoming_root(id)));
      run(clip_->cancel(id, std::nullopt));
    } else {
      ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, id).has_value(); }));
      EXPECT_EQ((*cancel_of(viewer_, id))["reason"], c.reason);
      EXPECT_TRUE(vxr::test::logged("schowek: odrzucona oferta " + std::to_string(id) + " (" +
                                    c.reason + ")"));
      EXPECT_FALSE(fs::exists(incoming_root(id)));
    }
  }
}

TEST_F(ClipSession, SessionQuotaCountsOffersStillOnDisk) {
  auto small = make_state("sess-1");  // same id: its folder must differ from ours
  EXPECT_NE(on_strand([&] { return small->incoming_root(1); }).parent_path(),
            incoming_root(1).parent_path());

  accept_now(1, {{0, "a", 5, false}});
  viewer_sends_blob(10, "file", bytes_of("hello"), 1, 0);
  ASSERT_TRUE(wait_note(1, "done"));
  // 8 GiB quota: 5 bytes are on disk, so 8 GiB more is too much for this session.
  std::vector<cx::FileEntry> big{{0, "a", 4ull << 30, false}, {1, "b", 4ull << 30, false}};
  accept_now(2, {{0, "x", 4ull << 30, false}});
  accept_now(3, {{0, "y", 4ull << 30, false}});
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, 3).has_value(); }));
  EXPECT_EQ((*cancel_of(viewer_, 3))["reason"], "too_large");
  EXPECT_FALSE(cancel_of(viewer_, 2).has_value());
}

TEST_F(ClipSession, FolderOnlyOfferCompletesWithoutFilesGet) {
  accept_now(5, {{0, "D", 0, true}, {1, "D/e", 0, true}});
  EXPECT_EQ(xfer_states(viewer_, 5), (std::vector<std::string>{"start", "done"}));
  EXPECT_TRUE(viewer_.ctl_of("files_get").empty());
  EXPECT_TRUE(fs::is_directory(incoming_root(5) / "D/e"));
  EXPECT_EQ(platform_->clipboard_files().value(),
            std::vector<std::string>{(incoming_root(5) / "D").string()});
}

// One offer's limits, without the session's over them.
class ClipSessionOneOffer : public ClipSession {
 protected:
  ClipSessionOneOffer() { session_entries_ = UINT64_MAX; }
};

// Folders count like files, whether named or implied by a deeper path, and
// the depth is bounded, all before anything is made.
TEST_F(ClipSessionOneOffer, EveryEntryAnOfferMakesCountsAndDepthIsBounded) {
  auto deep_file = deep_folders(1, 64);
  deep_file.push_back({1, deep_file[0].path + "/f", 1, false});
  struct Case {
    std::string name;
    std::vector<cx::FileEntry> entries;
    std::string reason;  // empty: accepted
    size_t made;         // entries below the receive folder once accepted
  } cases[] = {
      {"64 levels", deep_folders(1, 64), "", 64},
      {"65 levels", deep_folders(1, 65), "bad_path", 0},
      {"a file at level 65", deep_file, "bad_path", 0},
      {"10,000 folders, 50 levels each of 200 entries", deep_folders(200, 50), "", 10'000},
      {"10,200 folders in 200 entries", deep_folders(200, 51), "bad_offer", 0},
      {"a shared parent counts once", {{0, "p/a", 0, true}, {1, "p/b", 0, true}, {2, "p", 0, true}}, "", 3},
  };
  uint32_t id = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    accept_now(id, c.entries);
    auto root = incoming_root(id);
    if (c.reason.empty()) {
      EXPECT_FALSE(cancel_of(viewer_, id).has_value());
      EXPECT_EQ(xfer_states(viewer_, id).back(), c.entries.back().dir ? "done" : "start");
      EXPECT_EQ(entries_below(root), c.made);
      run(clip_->cancel(id, std::nullopt));
    } else {
      ASSERT_TRUE(cancel_of(viewer_, id).has_value());
      EXPECT_EQ((*cancel_of(viewer_, id))["reason"], c.reason);
      EXPECT_FALSE(fs::exists(root));
    }
  }
}

// The deepest tree an offer can make goes on cancel even with few files to
// open: deleting it holds no descriptor per level.
TEST_F(ClipSession, TheDeepestOfferTreeGoesAtALowOpenFileLimit) {
  auto entries = deep_folders(1, 63);
  entries.push_back({1, entries[0].path + "/f", 10, false});
  accept_now(1, entries);
  run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::Blob{1, "file", 10, 1, 1}}.to_json())).value();
  run(viewer_bin_->send_binary(bytes_of("01234"))).value();
  auto root = incoming_root(1);
  ASSERT_TRUE(viewer_.wait([&] { return fs::exists(root / entries[1].path); }));
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  run(clip_->cancel(1, "cancelled_by_host"));
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(fs::exists(root));
}

// What one session may have made at once, offers received and arriving
// together: 10,000 entries.
TEST_F(ClipSession, TheSessionsEntriesAreBoundedOverItsOffers) {
  accept_now(1, deep_folders(100, 60));  // 6,000 folders, received and kept
  ASSERT_EQ(xfer_states(viewer_, 1), (std::vector<std::string>{"start", "done"}));
  auto waiting = deep_folders(62, 64);  // 3,968 folders and a file still to come
  waiting.push_back({62, "c0/f", 1, false});
  accept_now(2, waiting);
  ASSERT_FALSE(cancel_of(viewer_, 2).has_value());
  accept_now(3, deep_folders(1, 64));  // 9,969 made: 64 more are too many...
  accept_now(4, {{0, "a", 0, true}, {1, "b", 0, true}});  // ...2 are not
  ASSERT_TRUE(cancel_of(viewer_, 3).has_value());
  EXPECT_EQ((*cancel_of(viewer_, 3))["reason"], "too_large");
  EXPECT_FALSE(cancel_of(viewer_, 4).has_value());
  EXPECT_FALSE(fs::exists(incoming_root(3)));
  // ...until an offer on disk goes.
  run(clip_->cancel(2, std::nullopt));
  accept_now(5, deep_folders(1, 64));
  EXPECT_FALSE(cancel_of(viewer_, 5).has_value());
  EXPECT_EQ(entries_below(incoming_root(5)), 64u);
}

TEST_F(ClipSession, BadChecksumMidOfferDeletesTheFolderAndCancels) {
  accept_now(9, tree_entries());
  viewer_sends_blob(1, "file", bytes_of("12345"), 9, 1);
  auto b = pattern(70000, 2);
  viewer_sends_blob(2, "file", b, 9, 3, std::string(64, '0'));
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, 9).has_value(); }));
  EXPECT_EQ((*cancel_of(viewer_, 9))["reason"], "checksum");
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, 9).size() == 2; }));
  EXPECT_EQ(xfer_states(viewer_, 9), (std::vector<std::string>{"start", "cancelled"}));
  EXPECT_EQ(viewer_.ctl_of("xfer").back()["dir"], "to_host");
  EXPECT_FALSE(fs::exists(incoming_root(9)));
  EXPECT_TRUE(vxr::test::logged_containing("zla suma kontrolna albo rozmiar"));
  // A later blob of that offer finds it gone.
  viewer_sends_blob(3, "file", {}, 9, 4);
  ASSERT_TRUE(bin_mark());
  EXPECT_FALSE(fs::exists(incoming_root(9)));

  // An upper-case digest is a bad digest too.
  accept_now(10, {{0, "a", 3, false}});
  auto upper = sha_hex(bytes_of("abc"));
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  viewer_sends_blob(4, "file", bytes_of("abc"), 10, 0, upper);
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, 10).has_value(); }));
}

TEST_F(ClipSession, ACheckedFileIsNeverOverwritten) {
  accept_now(11, {{0, "a", 3, false}, {1, "b", 3, false}});
  viewer_sends_blob(1, "file", bytes_of("one"), 11, 0);
  ASSERT_TRUE(viewer_.wait([&] { return vxr::test::read_file(incoming_root(11) / "a") == "one"; }));
  // The same entry again is refused: the offer ends, and what it would have
  // written never reaches the checked file.
  run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::Blob{2, "file", 3, 11, 0}}.to_json())).value();
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, 11).has_value(); }));
  EXPECT_FALSE(fs::exists(incoming_root(11) / "a"));
  run(viewer_bin_->send_binary(bytes_of("two"))).value();
  viewer_sends_blob(3, "file", bytes_of("bbb"), 11, 1);
  ASSERT_TRUE(bin_mark());
  EXPECT_FALSE(fs::exists(incoming_root(11)));
  EXPECT_EQ(note_states(11), (std::vector<std::string>{"start", "cancelled"}));
}

TEST_F(ClipSession, InterruptedBlobsLeaveNoPartialFiles) {
  accept_now(12, {{0, "a", 10, false}, {1, "b", 4, false}});
  auto root = incoming_root(12);
  // A blob_end naming another blob: the partial file goes, the entry can come again.
  run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::Blob{1, "file", 10, 12, 0}}.to_json())).value();
  run(viewer_bin_->send_binary(bytes_of("01234"))).value();
  run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::BlobEnd{99, "00"}}.to_json())).value();
  ASSERT_TRUE(viewer_.wait([&] { return !fs::exists(root / "a"); }));
  // A new header while a blob is incomplete deletes that file as well.
  run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::Blob{2, "file", 10, 12, 0}}.to_json())).value();
  run(viewer_bin_->send_binary(bytes_of("01234"))).value();
  viewer_sends_blob(3, "file", bytes_of("bbbb"), 12, 1);
  ASSERT_TRUE(viewer_.wait([&] { return fs::exists(root / "b"); }));
  EXPECT_FALSE(fs::exists(root / "a"));
  // An overlong blob is dropped with its file.
  run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::Blob{4, "file", 10, 12, 0}}.to_json())).value();
  run(viewer_bin_->send_binary(pattern(11, 0))).value();
  ASSERT_TRUE(viewer_.wait([&] { return vxr::test::logged("schowek: blob 4 dluzszy niz zapowiedziany"); }));
  EXPECT_TRUE(viewer_.wait([&] { return !fs::exists(root / "a"); }));
  // The entry can still arrive whole and complete the offer.
  viewer_sends_blob(5, "file", bytes_of("0123456789"), 12, 0);
  ASSERT_TRUE(wait_note(12, "done"));
}

TEST_F(ClipSession, AFailedWriteCancelsTheOfferWithWriteError) {
  accept_now(13, {{0, "a", 5000, false}, {1, "b", 1, false}});
  auto root = incoming_root(13);
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  viewer_sends_blob(1, "file", pattern(5000, 1), 13, 0);
  bool cancelled = viewer_.wait([&] { return cancel_of(viewer_, 13).has_value(); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancel_of(viewer_, 13))["reason"], "write_error");
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, 13).size() == 2; }));
  EXPECT_EQ(xfer_states(viewer_, 13).back(), "cancelled");
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(ClipSession, AnEndedClipBinChannelEndsWaitingOffers) {
  accept_now(14, {{0, "a", 10, false}});
  run(viewer_bin_->send_text(cx::BinMsg{cx::BinMsg::Blob{1, "file", 10, 14, 0}}.to_json())).value();
  run(viewer_bin_->send_binary(bytes_of("01234"))).value();
  viewer_bin_->close();
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, 14).has_value(); }));
  EXPECT_EQ((*cancel_of(viewer_, 14))["reason"], "write_error");
  EXPECT_FALSE(fs::exists(incoming_root(14)));
}

TEST_F(ClipSession, PicturesFromTheViewer) {
  // Exactly 20 MiB may be announced; a byte more, or no clipboard permission, is refused.
  struct Case {
    std::string kind;
    uint64_t size;
    bool clipboard;
    bool memory;
  } cases[] = {
      {"image", 20'971'520, true, true}, {"image", 20'971'521, true, false},
      {"image", 10, false, false},       {"image", 0, true, true},
      {"File", 10, true, false},         {"img", 10, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.size));
    set_perm(c.clipboard, true, true);
    auto sink = open_sink(c.kind, c.size);
    EXPECT_EQ(std::holds_alternative<cs::MemorySink>(sink), c.memory);
  }
  set_perm(std::nullopt);  // before authorisation nothing is accepted
  EXPECT_TRUE(std::holds_alternative<cs::RefusedSink>(open_sink("image", 1)));
  set_perm(true, true, true);

  // A small PNG that declares an enormous picture is refused before decoding.
  auto png = vxr::core::png::png_encode(1, 1, std::vector<uint8_t>{1, 2, 3, 4}).value();
  // IHDR data starts at byte 16: width and height big-endian, then the CRC at 29.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) png[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  };
  put32(16, 60000);
  put32(20, 60000);
  uint32_t crc = 0xffffffffu;
  for (size_t k = 12; k < 29; ++k) {
    crc ^= png[k];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  put32(29, ~crc);
  viewer_sends_blob(50, "image", png, {}, {});
  ASSERT_TRUE(viewer_.wait([&] { return vxr::test::logged("schowek: niepoprawny PNG"); }));
  EXPECT_FALSE(platform_->clipboard_image().has_value());
}

// ---- host offers and sending ------------------------------------------------

TEST_F(ClipSession, PictureGoesInPiecesOfAtMost64KiB) {
  std::vector<uint8_t> png = pattern(150'000, 4);
  ASSERT_TRUE(run(clip_->send_picture(png)).has_value());
  ASSERT_TRUE(viewer_.wait_ended_blobs(1));
  auto b = viewer_.blobs()[0];
  EXPECT_EQ(b.header, json::parse(R"({"t":"blob","id":1,"kind":"image","size":150000})"));
  EXPECT_EQ(b.pieces, (std::vector<size_t>{65536, 65536, 18928}));
  EXPECT_EQ(b.data, png);
  EXPECT_EQ((*b.end)["sha256"], sha_hex(png));
  // Ids come from one counter shared with offers.
  EXPECT_EQ(on_strand([&] { return clip_->next_id(); }), 2u);
}

TEST_F(ClipSession, AnInterruptedPictureIsAborted) {
  host_bin_->fail_one_send(2);  // header, first piece, then the second piece fails
  auto r = run(clip_->send_picture(pattern(150'000, 4)));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(viewer_.wait_ended_blobs(1));
  EXPECT_EQ((*viewer_.blobs()[0].end), json::parse(R"({"t":"blob_abort","id":1})"));
  // Without a clip-bin channel nothing is tried.
  auto lone = make_state("other");
  EXPECT_EQ(run(lone->send_picture({1, 2, 3})).error(), "brak kanalu clip-bin");
}

namespace {

// Host offers in tests: files copied on the host, offered by the watcher's stage.
struct HostFiles {
  TempDir& t;
  std::vector<std::string> make(std::vector<std::pair<std::string, std::string>> files) {
    std::vector<std::string> out;
    for (auto& [rel, content] : files) out.push_back(t.write(rel, content).string());
    return out;
  }
};

}  // namespace

TEST_F(ClipSession, SendsEmptyAndExactPieceFilesWithChecksums) {
  HostFiles hf{tmp_};
  auto paths = hf.make({{"h/empty", ""}, {"h/exact", std::string(65536, 'x')}});
  set_auto_approve(true);
  run(clip_->offer_host_files(paths, perm()));
  ASSERT_TRUE(viewer_.wait_ctl("files_offer"));
  uint32_t id = viewer_.ctl_of("files_offer")[0]["id"];
  run(cs::ClipState::answer_get(clip_, id));
  ASSERT_TRUE(viewer_.wait_ended_blobs(2));
  auto b = viewer_.blobs();
  EXPECT_EQ(b[0].header["size"], 0);
  EXPECT_TRUE(b[0].pieces.empty());
  EXPECT_EQ((*b[0].end)["sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(b[1].pieces, std::vector<size_t>{65536});
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, id).size() == 2; }));
  EXPECT_EQ(xfer_states(viewer_, id), (std::vector<std::string>{"start", "done"}));
  EXPECT_EQ(viewer_.ctl_of("files_done").size(), 1u);
  EXPECT_EQ(note_states(id), (std::vector<std::string>{"offered", "start", "done"}));
}

class ClipSessionManualClock : public ClipSession {
 protected:
  std::shared_ptr<const rt::Clock> make_clock() override { return manual_; }
  std::shared_ptr<rt::ManualClock> manual_ = std::make_shared<rt::ManualClock>();
};

// On the manual clock: the 60 s a request waits for the host user's answer
// pass only when the test moves the clock, so an answer the test gives comes
// in time however loaded the machine.
TEST_F(ClipSessionManualClock, ApprovalTimeoutDenialAndJoinedRequests) {
  HostFiles hf{tmp_};
  auto paths = hf.make({{"h/a.txt", "aaa"}});
  run(clip_->offer_host_files(paths, perm()));
  uint32_t id = 1;

  // No answer within 60 s: timeout; a late answer is ignored.
  spawn(cs::ClipState::answer_get(clip_, id));
  ASSERT_TRUE(vxr::test::waits_until(*manual_, manual_->now() + cs::kApprovalWait));
  manual_->advance(cs::kApprovalWait - 1ms);
  ASSERT_TRUE(vxr::test::waits_until(*manual_, manual_->now() + 1ms));
  EXPECT_FALSE(cancel_of(viewer_, id).has_value());
  manual_->advance(1ms);
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, id).has_value(); }));
  EXPECT_EQ((*cancel_of(viewer_, id))["reason"], "timeout");
  EXPECT_TRUE(vxr::test::logged("schowek: pobranie oferty 1 odrzucone (timeout)"));
  approve(id, true);
  EXPECT_TRUE(viewer_.blobs().empty());

  // Refused by the host user: "denied", its log entry without files.
  spawn(cs::ClipState::answer_get(clip_, id));
  ASSERT_TRUE(viewer_.wait([&] { return note_states(id).size() >= 4; }));  // 2nd "request"
  approve(id, false);
  ASSERT_TRUE(viewer_.wait([&] { return viewer_.ctl_of("files_cancel").size() == 2; }));
  EXPECT_EQ(viewer_.ctl_of("files_cancel")[1]["reason"], "denied_by_host");
  auto log = take_log();
  ASSERT_EQ(log.size(), 3u);  // offered, denied, denied
  EXPECT_FALSE(log[2].second.contains("files"));
  EXPECT_EQ(log[2].second.dump(), R"({"dir":"from_host","done":0,"id":1,"state":"denied","total":3})");
  EXPECT_TRUE(take_log().empty());

  // Two requests while the host user is asked: one question, one answer serves both.
  auto before = notes().size();
  spawn(cs::ClipState::answer_get(clip_, id));
  spawn(cs::ClipState::answer_get(clip_, id));
  ASSERT_TRUE(viewer_.wait([&] {
    size_t awaiting = 0;
    for (auto& m : viewer_.ctl_of("xfer")) awaiting += m["state"] == "awaiting_host";
    return awaiting >= 4;
  }));
  size_t requests = 0;
  for (size_t k = before; k < notes().size(); ++k) requests += notes()[k].state == "request";
  EXPECT_EQ(requests, 1u);
  approve(id, true);
  ASSERT_TRUE(viewer_.wait_ctl("files_done", 2));
  ASSERT_TRUE(viewer_.wait_ended_blobs(2));
  EXPECT_EQ(viewer_.blobs().size(), 2u);
}

TEST_F(ClipSession, CancelDuringTheSecondFile) {
  HostFiles hf{tmp_};
  auto paths = hf.make({{"h/one", "first"}, {"h/two", std::string(200'000, 't')}});
  set_auto_approve(true);
  run(clip_->offer_host_files(paths, perm()));
  std::atomic<bool> fired{false};
  // The hook runs on the strand, inside the send of the second header: the
  // cancel runs there up to its first wait, before the first piece is read.
  host_bin_->set_send_hook([&](const vxr::test::MemoryChannel::Message& m) {
    auto* t = std::get_if<vxr::core::clip::ChannelText>(&m);
    if (t && t->text.find("\"i\":1") != std::string::npos && !fired.exchange(true)) {
      spawn(clip_->cancel(1, "cancelled_by_host"));
    }
  });
  run(cs::ClipState::answer_get(clip_, 1));
  ASSERT_TRUE(viewer_.wait_ended_blobs(2));
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, 1).size() == 2; }));
  auto b = viewer_.blobs();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ((*b[0].end)["t"], "blob_end");
  EXPECT_EQ((*b[1].end)["t"], "blob_abort");
  EXPECT_TRUE(b[1].pieces.empty());
  auto x = viewer_.ctl_of("xfer").back();
  EXPECT_EQ(x["state"], "cancelled");
  EXPECT_EQ(x["done"], 5);  // the flag is seen before the next piece is read
  EXPECT_TRUE(viewer_.ctl_of("files_done").empty());
  EXPECT_TRUE(vxr::test::logged("schowek: oferta 1 przerwana (cancelled)"));
}

TEST_F(ClipSession, AFileThatChangedSizeIsNotSent) {
  HostFiles hf{tmp_};
  auto paths = hf.make({{"h/grows", "12345"}});
  set_auto_approve(true);
  run(clip_->offer_host_files(paths, perm()));
  tmp_.write("h/grows", "1234567890");
  run(cs::ClipState::answer_get(clip_, 1));
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, 1).size() == 2; }));
  ASSERT_TRUE(cancel_of(viewer_, 1).has_value());
  EXPECT_EQ((*cancel_of(viewer_, 1))["reason"], "read_error");
  EXPECT_EQ(xfer_states(viewer_, 1).back(), "error");
  EXPECT_TRUE(viewer_.blobs().empty());
  EXPECT_TRUE(vxr::test::logged_containing("rozmiar 10 B zamiast 5 B z oferty"));
}

TEST_F(ClipSession, RevocationCancelsIncomingFirst) {
  HostFiles hf{tmp_};
  run(clip_->offer_host_files(hf.make({{"h/x", "x"}}), perm()));  // outgoing id 1
  accept_now(40, {{0, "a", 3, false}});
  set_perm(vxr::core::proto::Perm{.input = true, .clipboard = true});
  run(clip_->revoke(perm()));
  ASSERT_TRUE(viewer_.wait([&] { return viewer_.ctl_of("files_cancel").size() == 2; }));
  auto cancels = viewer_.ctl_of("files_cancel");
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0]["id"], 40);
  EXPECT_EQ(cancels[1]["id"], 1);
  EXPECT_EQ(cancels[0]["reason"], "revoked");
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, 40).size() == 2; }));
  EXPECT_EQ(xfer_states(viewer_, 40).back(), "cancelled");
  EXPECT_FALSE(fs::exists(incoming_root(40)));
  EXPECT_TRUE(vxr::test::logged("schowek: transfer 40 przerwany - odebrane uprawnienie"));
}

TEST_F(ClipSession, OffersTheChannelCannotCarryAreNotMade) {
  fs::create_directories(tmp_ / "many");
  for (int k = 0; k < 9'999; ++k) {
    int fd = ::open((tmp_ / "many" / ("file-" + std::to_string(k))).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  run(clip_->offer_host_files({(tmp_ / "many").string()}, perm()));
  ASSERT_TRUE(ctl_mark());
  EXPECT_TRUE(viewer_.ctl_of("files_offer").empty());
  EXPECT_TRUE(vxr::test::logged_containing("10000 pozycji to wiadomosc"));
  EXPECT_TRUE(take_log().empty());
  EXPECT_TRUE(notes().empty());
}

TEST_F(ClipSession, NamesThatAreNotUtf8AreSkippedWithAWarning) {
  tmp_.write("h/D/ok.txt", "ok");
  tmp_.write("h/D/bad\xff.txt", "bad");
  run(clip_->offer_host_files({(tmp_ / "h/D").string()}, perm()));
  ASSERT_TRUE(viewer_.wait_ctl("files_offer"));
  auto files = viewer_.ctl_of("files_offer")[0]["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1]["path"], "D/ok.txt");
  EXPECT_TRUE(vxr::test::logged_containing("bad?.txt - nazwa nie jest w UTF-8, pomijam"));
}

TEST_F(ClipSession, TheSessionsEndRemovesFoldersNotOnThePasteboard) {
  accept_now(60, {{0, "a", 1, false}});
  viewer_sends_blob(1, "file", bytes_of("a"), 60, 0);
  ASSERT_TRUE(wait_note(60, "done"));
  accept_now(61, {{0, "b", 1, false}});  // still receiving
  auto session_dir = incoming_root(60).parent_path();
  platform_->set_clipboard_text("something else");
  run(clip_->close());
  EXPECT_FALSE(fs::exists(session_dir));
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, 61).size() == 2; }));
  EXPECT_EQ(xfer_states(viewer_, 61).back(), "cancelled");
}

TEST_F(ClipSessionManualClock, AnIdleOfferIsDropped) {
  spawn(cs::ClipState::accept_offer(clip_, 70, {{0, "a", 10, false}}));
  ASSERT_TRUE(viewer_.wait_ctl("files_get"));
  // Each look of the idle watcher has been made once it waits for the next.
  ASSERT_TRUE(vxr::test::waits_until(*manual_, manual_->now() + cs::kIdleCheck));
  for (int k = 0; k < 9 * 4; ++k) {  // 9 minutes
    manual_->advance(15s);
    ASSERT_TRUE(vxr::test::waits_until(*manual_, manual_->now() + cs::kIdleCheck));
  }
  EXPECT_FALSE(cancel_of(viewer_, 70).has_value());
  for (int k = 0; k < 3 * 4; ++k) manual_->advance(15s);
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, 70).has_value(); }));
  EXPECT_EQ((*cancel_of(viewer_, 70))["reason"], "timeout");
  EXPECT_FALSE(fs::exists(incoming_root(70)));
}

// A file blob that cannot be taken ends its offer at once: the viewer hears
// why, and the files the offer already wrote go with its folder, without
// waiting for the idle limit (this clock never moves).
TEST_F(ClipSessionManualClock, ARefusedFileCancelsItsOfferAtOnceAndRemovesWhatItWrote) {
  const std::vector<cx::FileEntry> entries{{0, "a", 3, false}, {1, "D", 0, true}, {2, "b", 3, false}};
  struct Case {
    std::string name;
    uint32_t i;
    size_t size;
    bool blocked;  // something is in the way of the file
    std::string reason;
  } cases[] = {
      {"index outside the offer", 3, 3, false, "bad_blob"},
      {"a folder entry", 1, 0, false, "bad_blob"},
      {"an entry already received", 2, 3, false, "bad_blob"},
      {"another size than offered", 0, 4, false, "checksum"},
      {"the file cannot be created", 0, 3, true, "write_error"},
  };
  uint32_t id = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    accept_now(id, entries);
    auto root = incoming_root(id);
    viewer_sends_blob(1, "file", bytes_of("bbb"), id, 2);
    ASSERT_TRUE(viewer_.wait([&] { return vxr::test::read_file(root / "b") == "bbb"; }));
    if (c.blocked) fs::create_directory(root / "a");
    viewer_sends_blob(2, "file", pattern(c.size, 1), id, c.i);
    ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, id).has_value(); }));
    EXPECT_EQ((*cancel_of(viewer_, id))["reason"], c.reason);
    ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, id).size() == 2; }));
    EXPECT_EQ(xfer_states(viewer_, id), (std::vector<std::string>{"start", "cancelled"}));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(vxr::test::logged_containing("oferta " + std::to_string(id) + ", pozycja " +
                                             std::to_string(c.i) + ") odrzucony (" + c.reason +
                                             ") - oferta przerwana"));
  }
  // A blob for an offer that has ended is swallowed without another word.
  viewer_sends_blob(3, "file", bytes_of("aaa"), id, 0);
  ASSERT_TRUE(bin_mark());
  EXPECT_EQ(viewer_.ctl_of("files_cancel").size(), std::size(cases));
}
