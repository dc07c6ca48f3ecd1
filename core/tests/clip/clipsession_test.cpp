#include "clip/clipsession/clipsession.h"

#include "clipsession_fixture.h"

using namespace clip_test;

// ---- the scripted two-ended transfer ------------------------------------------

TEST_F(ClipSession, MovesTextPicturesAndFolderTreesBothWays) {
  start_watcher();

  // Text, host to viewer, then the viewer's text is not echoed back.
  platform_->set_clipboard_text("hello from host");
  ASSERT_TRUE(viewer_.wait_ctl("clip"));
  EXPECT_EQ(viewer_.ctl_of("clip")[0]["text"], "hello from host");
  viewer_copies_text("from viewer");
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text() == "from viewer"; }));

  // A picture, host to viewer: one PNG blob that decodes to the same pixels.
  std::vector<uint8_t> rgba = pattern(64 * 48 * 4, 3);
  platform_->set_clipboard_image(64, 48, rgba);
  ASSERT_TRUE(viewer_.wait_ended_blobs(1));
  auto pic = viewer_.blobs()[0];
  EXPECT_EQ(pic.header["kind"], "image");
  EXPECT_EQ((*pic.end)["t"], "blob_end");
  EXPECT_EQ((*pic.end)["sha256"], sha_hex(pic.data));
  auto decoded = vxr::core::png::png_decode(pic.data);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->rgba, rgba);

  // A picture, viewer to host: on the host pasteboard, and never sent back.
  auto their = pattern(20 * 10 * 4, 9);
  auto png = vxr::core::png::png_encode(20, 10, their).value();
  viewer_sends_blob(1000, "image", png, {}, {});
  ASSERT_TRUE(viewer_.wait([&] { return vxr::test::logged("schowek: obraz 20x10 od podgladu"); }));
  EXPECT_EQ(platform_->clipboard_image()->rgba, their);

  // A folder tree, host to viewer, after the host user agrees.
  tmp_.write("host/D/a.txt", "alpha");
  tmp_.write("host/D/sub/b.bin", std::string(70000, 'b'));
  fs::create_directories(tmp_ / "host/D/empty");
  platform_->set_clipboard_files({(tmp_ / "host/D").string()});
  ASSERT_TRUE(viewer_.wait_ctl("files_offer"));
  auto offer = viewer_.ctl_of("files_offer")[0];
  uint32_t oid = offer["id"];
  EXPECT_EQ(offer["total"], 70005);
  EXPECT_FALSE(offer.contains("needs_approval"));
  spawn(cs::ClipState::answer_get(clip_, oid));
  ASSERT_TRUE(wait_note(oid, "request"));
  approve(oid, true);
  ASSERT_TRUE(viewer_.wait_ctl("files_done"));
  ASSERT_TRUE(viewer_.wait_ended_blobs(3));
  auto blobs = viewer_.blobs();
  std::map<uint32_t, std::string> got;
  for (size_t k = 1; k < 3; ++k) {
    EXPECT_EQ(blobs[k].header["offer"], oid) << blobs[k].header.dump();
    EXPECT_EQ((*blobs[k].end)["sha256"], sha_hex(blobs[k].data));
    got[blobs[k].header["i"]] = std::string(blobs[k].data.begin(), blobs[k].data.end());
  }
  auto paths = offer["files"];
  EXPECT_EQ(paths[1]["path"], "D/a.txt");
  EXPECT_EQ(got[1], "alpha");
  EXPECT_EQ(got[paths[3]["path"] == "D/sub" ? 4 : 3], std::string(70000, 'b'));
  ASSERT_TRUE(viewer_.wait([&] { return !viewer_.ctl_of("xfer").empty() && viewer_.ctl_of("xfer").back()["state"] == "done"; }));

  // A folder tree, viewer to host: checked files in a private folder, the
  // top-level items on the pasteboard, and that list not offered back.
  auto entries = tree_entries();
  spawn(cs::ClipState::accept_offer(clip_, 77, entries));
  ASSERT_TRUE(viewer_.wait_ctl("files_get"));
  auto b = pattern(70000, 1);
  viewer_sends_blob(2001, "file", bytes_of("12345"), 77, 1);
  viewer_sends_blob(2002, "file", b, 77, 3);
  viewer_sends_blob(2003, "file", {}, 77, 4);
  ASSERT_TRUE(wait_note(77, "done"));
  auto root = incoming_root(77);
  EXPECT_EQ(platform_->clipboard_files().value(),
            (std::vector<std::string>{(root / "D").string(), (root / "top.txt").string()}));
  EXPECT_EQ(vxr::test::read_file(root / "D/a.txt"), "12345");
  EXPECT_EQ(vxr::test::read_file(root / "D/sub/b.bin"), std::string(b.begin(), b.end()));
  struct stat st;
  ASSERT_EQ(::stat((root / "D/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Two more watcher passes read the list: the first has finished (and
  // would have offered it back) before the second reads. A mark sent on
  // the control channel then arrives after whatever those passes sent.
  const int reads = platform_->clipboard_file_reads();
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_file_reads() >= reads + 2; }));
  ASSERT_TRUE(run(host_ctl_->send_text(R"({"t":"mark"})")));
  ASSERT_TRUE(viewer_.wait_ctl("mark"));
  EXPECT_EQ(viewer_.ctl_of("files_offer").size(), 1u);
  EXPECT_EQ(viewer_.ctl_of("clip").size(), 1u);
  EXPECT_EQ(viewer_.blobs().size(), 3u);
  auto xfers = viewer_.ctl_of("xfer");
  EXPECT_EQ(xfers.back()["state"], "done");
  EXPECT_EQ(xfers.back()["done"], 70005);

  // The session's end keeps what the pasteboard refers to.
  run(clip_->close());
  EXPECT_TRUE(fs::exists(root / "D/a.txt"));
}

// A watcher pass that read the pasteboard just before the viewer's picture
// landed must neither resend the old picture nor make the viewer's look new.
TEST_F(ClipSession, AStaleWatcherReadDoesNotDisplaceTheViewersPicture) {
  const auto old_rgba = pattern(8 * 8 * 4, 1);
  const uint64_t old_fp = cx::image_fingerprint(8, 8, old_rgba);
  // A watcher pass: the generation before its read, the record after it.
  auto generation = [&] { return on_strand([&] { return clip_->image_generation(); }); };
  auto record = [&](uint64_t fp, uint64_t gen) {
    return on_strand([&] { return clip_->record_image(fp, gen); });
  };
  ASSERT_FALSE(record(old_fp, generation()));  // the host's picture, sent once

  const uint64_t before = generation();  // the pass reads the old picture now...
  auto theirs = pattern(20 * 10 * 4, 9);
  viewer_sends_blob(1000, "image", vxr::core::png::png_encode(20, 10, theirs).value(), {}, {});
  ASSERT_TRUE(viewer_.wait([&] { return vxr::test::logged("schowek: obraz 20x10 od podgladu"); }));

  EXPECT_TRUE(record(old_fp, before));  // ...and finishes after: stale, nothing sent
  EXPECT_TRUE(record(cx::image_fingerprint(20, 10, theirs), generation()));
}

// The same for a file list: a watcher pass that began reading the pasteboard
// before the viewer's folder was put there (and finished after, with the old
// list, nothing, or already the viewer's list) records nothing, so the next
// pass neither offers the host's old list again nor the viewer's list back.
TEST_F(ClipSession, AStaleWatcherReadDoesNotOfferTheViewersFilesBack) {
  const std::vector<std::string> host_list{(tmp_ / "host/D").string()};
  auto generation = [&] { return on_strand([&] { return clip_->file_generation(); }); };
  auto record = [&](const std::vector<std::string>& files, uint64_t gen) {
    return on_strand([&] { return clip_->record_file_list(files, gen); });
  };
  auto last = [&] { return on_strand([&] { return clip_->last_file_list(); }); };
  ASSERT_TRUE(record(host_list, generation()));  // offered once

  const uint64_t before = generation();  // a pass starts reading now...
  spawn(cs::ClipState::accept_offer(clip_, 77, tree_entries()));
  ASSERT_TRUE(viewer_.wait_ctl("files_get"));
  viewer_sends_blob(2001, "file", bytes_of("12345"), 77, 1);
  viewer_sends_blob(2002, "file", pattern(70000, 1), 77, 3);
  viewer_sends_blob(2003, "file", {}, 77, 4);
  ASSERT_TRUE(wait_note(77, "done"));
  const auto theirs = platform_->clipboard_files().value();
  ASSERT_EQ(last(), theirs);

  // ...and ends after the viewer's folder landed, with any of these reads.
  EXPECT_FALSE(record(host_list, before));
  EXPECT_FALSE(record(theirs, before));
  on_strand([&] { clip_->clear_file_list(before); });
  EXPECT_EQ(last(), theirs);

  // A fresh pass sees the viewer's list as known; a new host list is new.
  EXPECT_FALSE(record(theirs, generation()));
  EXPECT_TRUE(record(host_list, generation()));
}

// The pasteboard's picture and file list are read and written on the
// blocking pool: a clipboard whose own thread is busy holds up neither the
// strand (the marking at authorisation, the put of a completed offer) nor,
// once it answers, what these record; and the session's end waits for a put
// still running before it removes what the pasteboard does not name.
TEST_F(ClipSession, ABusyClipboardDoesNotHoldUpTheStrand) {
  auto last = [&] { return on_strand([&] { return clip_->last_file_list(); }); };
  const std::vector<std::string> host_list{(tmp_ / "host/D").string()};
  platform_->set_clipboard_files(host_list);

  platform_->hold_clipboard();
  auto marking = asio::co_spawn(strand_, clip_->init_last(), asio::use_future);
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_waiting() > 0; }));
  EXPECT_TRUE(strand_free());
  platform_->release_clipboard();
  ASSERT_EQ(marking.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(last(), host_list);

  spawn(cs::ClipState::accept_offer(clip_, 77, tree_entries()));
  ASSERT_TRUE(viewer_.wait_ctl("files_get"));
  platform_->hold_clipboard();
  viewer_sends_blob(2001, "file", bytes_of("12345"), 77, 1);
  viewer_sends_blob(2002, "file", pattern(70000, 1), 77, 3);
  viewer_sends_blob(2003, "file", {}, 77, 4);
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_waiting() > 0; }));
  EXPECT_TRUE(strand_free());
  auto closing = asio::co_spawn(strand_, clip_->close(), asio::use_future);
  EXPECT_TRUE(strand_free());
  platform_->release_clipboard();
  ASSERT_TRUE(wait_note(77, "done"));
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  const auto root = incoming_root(77);
  const std::vector<std::string> theirs{(root / "D").string(), (root / "top.txt").string()};
  EXPECT_EQ(platform_->clipboard_files().value(), theirs);
  EXPECT_EQ(last(), theirs);
  EXPECT_EQ(vxr::test::read_file(root / "D/a.txt"), "12345");  // named there: kept
}

// The watcher reads the pasteboard's text, and the viewer's text is put
// there, on the blocking pool: a clipboard busy on its own thread holds up
// neither the strand. A watcher read that meets the put may see the text
// from before it; the put's text is then what the pasteboard holds, and
// neither that old text nor the viewer's own goes to the viewer.
TEST_F(ClipSession, TheViewersTextInFlightIsNotSentBackAndHoldsUpNothing) {
  start_watcher();
  platform_->set_clipboard_text("the host's");
  ASSERT_TRUE(viewer_.wait_ctl("clip"));

  // A watcher pass waiting for the text (the file list answered).
  platform_->hold_clipboard_text();
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_waiting() > 0; }));
  EXPECT_TRUE(strand_free());
  platform_->release_clipboard();

  // The viewer's put waiting while the watcher's reads answer with the old text.
  platform_->hold_clipboard_writes();
  viewer_copies_text("from viewer");
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_waiting() > 0; }));
  EXPECT_TRUE(strand_free());
  const int reads = platform_->clipboard_text_reads();
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text_reads() >= reads + 2; }));
  EXPECT_EQ(platform_->clipboard_text(), "the host's");  // still before the put
  platform_->release_clipboard();
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text() == "from viewer"; }));
  const int after = platform_->clipboard_text_reads();
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text_reads() >= after + 2; }));

  // The viewer's texts land in order; the host's next copy goes out.
  viewer_copies_text("one");
  viewer_copies_text("two");
  ASSERT_TRUE(viewer_.wait([&] { return on_strand([&] { return shared_->text_putting == 0; }); }));
  EXPECT_EQ(platform_->clipboard_text(), "two");
  platform_->set_clipboard_text("copied later");
  ASSERT_TRUE(viewer_.wait([&] { return viewer_.ctl_of("clip").size() >= 2; }));
  auto clips = viewer_.ctl_of("clip");
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["text"], "the host's");
  EXPECT_EQ(clips[1]["text"], "copied later");
}
