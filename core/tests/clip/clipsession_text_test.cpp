#include "clip/clipsession/clipsession.h"

#include "clipsession_fixture.h"

using namespace clip_test;

namespace {

// `n` copies of `unit`.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t k = 0; k < n; ++k) out += unit;
  return out;
}

// A "clip-bin" end that hands the receive loop what a test scripts, whatever
// its size, as a transport that does not bound its messages would.
class ScriptedBin final : public vxr::core::clip::DataChannel {
 public:
  explicit ScriptedBin(std::vector<vxr::core::clip::ChannelMessage> script) : script_(std::move(script)) {}
  rt::Task<std::expected<void, std::string>> send_text(std::string) override {
    co_return std::unexpected("kanal zamkniety");
  }
  rt::Task<std::expected<void, std::string>> send_binary(std::vector<uint8_t>) override {
    co_return std::unexpected("kanal zamkniety");
  }
  rt::Task<std::optional<vxr::core::clip::ChannelMessage>> recv() override {
    if (next_ == script_.size()) co_return std::nullopt;
    co_return script_[next_++];
  }
  uint64_t buffered_amount() const override { return 0; }
  std::shared_ptr<void> watch_buffered(uint64_t, rt::WakerPtr) override { return nullptr; }
  bool ended() const override { return true; }

 private:
  std::vector<vxr::core::clip::ChannelMessage> script_;
  size_t next_ = 0;
};

vxr::core::clip::ChannelMessage text_msg(std::string t) { return vxr::core::clip::ChannelText{std::move(t)}; }
vxr::core::clip::ChannelMessage bin_msg(std::vector<uint8_t> d) { return vxr::core::clip::ChannelBinary{std::move(d)}; }

}  // namespace

// ---- host to viewer ------------------------------------------------------------

// A text that fits goes as "clip", exactly as ever; a longer one up to the
// text limit as a "text" blob to a viewer that said it takes them; past the
// limit, or to a viewer that did not say so, it is told to the host's user
// (a "text" note) and the session goes on.
TEST_F(ClipSession, HostTextsOfEveryLengthReachTheViewerOrAreTold) {
  on_strand([&] { shared_->viewer_takes_text = true; });
  start_watcher();
  // The largest "clip" that fits: {"t":"clip","text":""} is 22 bytes.
  const std::string fits(65'536 - 22, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string how;  // "clip", "blob" or the note's state
  };
  const Case cases[] = {
      {"short", "hello", "clip"},
      {"at the message limit", fits, "clip"},
      {"one byte over", fits + "b", "blob"},
      {"65,600 bytes of Cyrillic", repeat("ж", 32'800), "blob"},
      {"a million units of CJK", repeat("漢", 1'000'000), "blob"},
      {"a million units of pairs", repeat("😀", 500'000), "blob"},
      {"a million and one units", repeat("😀", 500'000) + "x", "too_long"},
  };
  size_t clips = 0, blobs = 0, notes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->set_clipboard_text(c.text);
    if (c.how == "clip") {
      ASSERT_TRUE(viewer_.wait([&] { return viewer_.ctl_of("clip").size() > clips; }));
      auto m = viewer_.ctl_of("clip")[clips++];
      EXPECT_EQ(m.dump(), json({{"t", "clip"}, {"text", c.text}}).dump());
      EXPECT_EQ(m["text"], c.text);
    } else if (c.how == "blob") {
      ASSERT_TRUE(viewer_.wait_ended_blobs(blobs + 1));
      auto b = viewer_.blobs()[blobs++];
      EXPECT_EQ(b.header["kind"], "text");
      EXPECT_EQ(b.header["size"], c.text.size());
      EXPECT_FALSE(b.header.contains("offer"));
      for (size_t n : b.pieces) EXPECT_LE(n, cs::kPiece);
      EXPECT_EQ(std::string(b.data.begin(), b.data.end()), c.text);
      EXPECT_EQ((*b.end)["t"], "blob_end");
      EXPECT_EQ((*b.end)["sha256"], sha_hex(b.data));
    } else {
      ASSERT_TRUE(viewer_.wait([&] {
        auto all = this->notes();
        return std::count_if(all.begin(), all.end(), [](auto& n) { return n.kind == "text"; }) > static_cast<long>(notes);
      }));
      ++notes;
      auto n = this->notes().back();
      EXPECT_EQ(n.dir, "from_host");
      EXPECT_EQ(n.state, c.how);
      EXPECT_EQ(n.total, c.text.size());
    }
  }
  EXPECT_TRUE(vxr::test::logged("schowek: tekst 2000001 B ponad limit 1000000 znakow - pomijam"));
  // Nothing but the above went out, and the session goes on.
  platform_->set_clipboard_text("after");
  ASSERT_TRUE(viewer_.wait([&] { return viewer_.ctl_of("clip").size() > clips; }));
  EXPECT_EQ(viewer_.blobs().size(), blobs);
}

TEST_F(ClipSession, ALongTextToAViewerThatTakesNoTextBlobsIsToldNotSent) {
  start_watcher();
  platform_->set_clipboard_text(std::string(65'600, 'x'));
  ASSERT_TRUE(viewer_.wait([&] {
    auto all = notes();
    return std::any_of(all.begin(), all.end(), [](auto& n) { return n.kind == "text"; });
  }));
  EXPECT_EQ(notes().back().state, "not_sent");
  EXPECT_TRUE(vxr::test::logged("schowek: tekst 65600 B ponad limit kanalu 65536 B - pomijam"));
  platform_->set_clipboard_text("short");
  ASSERT_TRUE(viewer_.wait_ctl("clip"));
  EXPECT_EQ(viewer_.ctl_of("clip")[0]["text"], "short");
  EXPECT_TRUE(viewer_.blobs().empty());
}

// ---- viewer to host ------------------------------------------------------------

TEST_F(ClipSession, ViewerTextBlobsLandOnThePasteboardWhenTheyAreText) {
  start_watcher();
  const std::string big = repeat("zażółć ", 20'000);  // 220,000 bytes
  viewer_sends_blob(10, "text", bytes_of(big), {}, {});
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text() == big; }));

  // Not text, empty, or announced past the limit: the pasteboard keeps it.
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::optional<uint64_t> announced;
  };
  const Case refused[] = {
      {"not UTF-8", {0x61, 0xff, 0x62}, {}},
      {"empty", {}, {}},
      {"over the limit", pattern(1000, 1), cs::kMaxTextBytes + 1},
  };
  uint32_t id = 11;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    if (c.announced) {
      EXPECT_TRUE(std::holds_alternative<cs::RefusedSink>(open_sink("text", *c.announced)));
    }
    viewer_sends_blob(id++, "text", c.data, {}, {});
  }
  EXPECT_TRUE(std::holds_alternative<cs::MemorySink>(open_sink("text", cs::kMaxTextBytes)));
  set_perm(false, true, true);
  EXPECT_TRUE(std::holds_alternative<cs::RefusedSink>(open_sink("text", 10)));
  viewer_sends_blob(id++, "text", bytes_of("without clipboard"), {}, {});
  set_perm(true, true, true);
  // A later text shows every earlier blob was taken (in order) or refused.
  viewer_sends_blob(id++, "text", bytes_of("last"), {}, {});
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text() == "last"; }));
  EXPECT_TRUE(vxr::test::logged("schowek: tekst 3 B od podgladu odrzucony"));
  // What the viewer sent is not sent back to it.
  const int reads = platform_->clipboard_text_reads();
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text_reads() >= reads + 2; }));
  ASSERT_TRUE(run(host_ctl_->send_text(R"({"t":"mark"})")));
  ASSERT_TRUE(viewer_.wait_ctl("mark"));
  EXPECT_TRUE(viewer_.ctl_of("clip").empty());
  EXPECT_TRUE(viewer_.blobs().empty());
}

// ---- an empty copy ---------------------------------------------------------------

// An empty copy is no text on either side: the viewer keeps what it had, and
// the host's next copy is compared with the last text carried.
TEST_F(ClipSession, AnEmptyHostCopyIsNotSent) {
  start_watcher();
  platform_->set_clipboard_text("kept");
  ASSERT_TRUE(viewer_.wait_ctl("clip"));
  platform_->set_clipboard_text("");
  const int reads = platform_->clipboard_text_reads();
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text_reads() >= reads + 2; }));
  platform_->set_clipboard_text("kept");
  const int again = platform_->clipboard_text_reads();
  ASSERT_TRUE(viewer_.wait([&] { return platform_->clipboard_text_reads() >= again + 2; }));
  platform_->set_clipboard_text("next");
  ASSERT_TRUE(viewer_.wait_ctl("clip", 2));
  auto clips = viewer_.ctl_of("clip");
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["text"], "kept");
  EXPECT_EQ(clips[1]["text"], "next");
}

// ---- refused names -----------------------------------------------------------------

// The viewer hears the code as ever; the host's user is told the name.
TEST_F(ClipSession, ARefusedNameIsToldWithTheName) {
  struct Case {
    std::string name;
    std::vector<cx::FileEntry> entries;
    std::string reason;
    std::optional<std::string> named;
  };
  const std::string too_long(256, 'n');
  const Case cases[] = {
      {"a colon", {{0, "spotkanie 10:30.txt", 7, false}}, "bad_path", "spotkanie 10:30.txt"},
      {"a backslash deeper", {{0, "D", 0, true}, {1, "D/a\\b", 3, false}}, "bad_path", "D/a\\b"},
      {"a name too long", {{0, too_long, 1, false}}, "name_too_long", too_long},
      {"misnumbered", {{1, "a.txt", 1, false}}, "bad_path", std::nullopt},
  };
  uint32_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accept_now(id, c.entries);
    auto cancel = cancel_of(viewer_, id);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->dump(), json({{"t", "files_cancel"}, {"id", id}, {"reason", c.reason}}).dump());
    std::vector<cs::TransferNote> refused;
    for (auto& n : notes()) {
      if (n.id == id) refused.push_back(n);
    }
    if (c.named) {
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].state, "refused");
      EXPECT_EQ(refused[0].dir, "to_host");
      ASSERT_EQ(refused[0].files.size(), 1u);
      EXPECT_EQ(refused[0].files[0].first, *c.named);
      EXPECT_TRUE(vxr::test::logged_containing("nazwa \"" + *c.named + "\" odrzucona (" + c.reason + ")"));
    } else {
      EXPECT_TRUE(refused.empty());
    }
    ++id;
  }
}

// A name the viewer will refuse is still offered as ever; the host's user is
// told which one.
TEST_F(ClipSession, AHostFileTheViewerWillRefuseIsToldWithItsName) {
  start_watcher();
  tmp_.write("host/D/spotkanie 10:30.txt", "agenda");
  tmp_.write("host/D/ok.txt", "ok");
  platform_->set_clipboard_files({(tmp_ / "host/D").string()});
  ASSERT_TRUE(viewer_.wait_ctl("files_offer"));
  uint32_t id = viewer_.ctl_of("files_offer")[0]["id"];
  EXPECT_EQ(viewer_.ctl_of("files_offer")[0]["files"].size(), 3u);
  ASSERT_TRUE(wait_note(id, "refused"));
  for (auto& n : notes()) {
    if (n.id != id || n.state != "refused") continue;
    EXPECT_EQ(n.dir, "from_host");
    EXPECT_EQ(n.files, (std::vector<cs::FilePair>{{"D/spotkanie 10:30.txt", 6}}));
  }
}

// ---- the receive loop's own bound ---------------------------------------------------

// Fed directly, past any transport's bound: a message over the limit is
// never acted on, and the blob it would belong to is dropped, so nothing of
// it is written and its offer ends at once.
TEST_F(ClipSession, TheReceiveLoopTakesNothingOverTheMessageLimit) {
  accept_now(60, {{0, "a.bin", 3 * 65'536, false}});
  const std::string header = cx::BinMsg{cx::BinMsg::Blob{5, "file", 3 * 65'536, 60, 0}}.to_json();
  std::string padded_header = header + std::string(70'000 - header.size(), ' ');
  std::vector<uint8_t> piece(65'536, 7), huge(1 << 20, 8);
  auto chat_like = std::string(70'000, ' ') + cx::BinMsg{cx::BinMsg::BlobAbort{5}}.to_json();
  auto bin = std::make_shared<ScriptedBin>(std::vector<vxr::core::clip::ChannelMessage>{
      // An oversized header starts nothing: the pieces after it belong to no blob.
      text_msg(padded_header), bin_msg(piece),
      // A good header, a piece, then an oversized piece: the blob goes.
      text_msg(header), bin_msg(piece), bin_msg(huge), bin_msg(piece),
      text_msg(chat_like)});
  run(cs::ClipState::recv_loop(clip_, bin));
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, 60).has_value(); }));
  auto cancel = cancel_of(viewer_, 60);
  EXPECT_EQ((*cancel)["reason"], "bad_blob");
  EXPECT_FALSE(fs::exists(incoming_root(60) / "a.bin"));
  auto lines = vxr::test::log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) {
              return l.message.find("ponad limit kanalu 65536 B - odrzucona") != std::string::npos;
            }),
            3);
}
