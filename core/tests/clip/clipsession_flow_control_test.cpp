#include "clip/clipsession/clipsession.h"

#include "clipsession_fixture.h"
#include "eventually.h"

using namespace clip_test;

namespace {

using vxr::test::eventually;

// The binary messages the host has handed to its end of "clip-bin".
size_t pieces_sent(const vxr::test::MemoryChannel& ch) {
  size_t n = 0;
  for (const auto& m : ch.sent()) n += std::holds_alternative<vxr::core::clip::ChannelBinary>(m);
  return n;
}

std::vector<std::string> sent_tags(const vxr::test::MemoryChannel& ch) {
  std::vector<std::string> out;
  for (const auto& m : ch.sent()) {
    if (auto* t = std::get_if<vxr::core::clip::ChannelText>(&m)) {
      auto j = json::parse(t->text);
      out.push_back(j["t"].get<std::string>() +
                    (j.contains("state") ? ":" + j["state"].get<std::string>() : ""));
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class ClipFlow : public ClipSession {
 protected:
  // The sender waits for the buffer to fall to `level` after `pieces` pieces.
  bool parked(size_t pieces, uint64_t level) {
    return eventually([&] {
      return pieces_sent(*host_bin_) == pieces &&
             host_bin_->watch_levels() == std::vector<uint64_t>{level};
    });
  }
};

constexpr size_t kPieceBytes = cs::kPiece;
// The bounds in whole pieces, and what one refill from the low mark sends.
constexpr size_t kHighPieces = cs::kHighWater / kPieceBytes;
constexpr size_t kLowPieces = cs::kLowWater / kPieceBytes;
constexpr size_t kRefill = kHighPieces - kLowPieces;
static_assert(cs::kHighWater % kPieceBytes == 0 && cs::kLowWater % kPieceBytes == 0 && kLowPieces > 0 && kRefill > 0);

// The pace's waits on a clock that moves only when told to.
class ClipFlowPaced : public ClipFlow {
 protected:
  std::shared_ptr<const rt::Clock> make_clock() override { return manual_; }
  vxr::core::pace::Decision observe(double rtt_ms) {
    return on_strand([&] { return clip_->observe_rtt(manual_->now(), rtt_ms); });
  }
  std::optional<double> rate() {
    return on_strand([&] { return clip_->pace().rate(); });
  }
  // The sizes of the binary messages sent after the first `skip`.
  std::vector<size_t> piece_sizes(size_t skip) {
    std::vector<size_t> out;
    for (const auto& m : host_bin_->sent()) {
      if (auto* b = std::get_if<vxr::core::clip::ChannelBinary>(&m)) out.push_back(b->data.size());
    }
    out.erase(out.begin(), out.begin() + std::min(skip, out.size()));
    return out;
  }
  std::shared_ptr<rt::ManualClock> manual_ = std::make_shared<rt::ManualClock>();
};

}  // namespace

// The host's file sender keeps at most the high mark (plus one piece) in the
// channel's buffer, goes on when the low-water signal says the buffer is down
// to the low mark, and says "done" only once the last byte has left it.
TEST_F(ClipFlow, TheFileSenderStopsAtTheBoundAndSaysDoneWhenTheBufferIsEmpty) {
  // Two bounds' worth and a dozen pieces more, the last one short.
  const size_t full = kHighPieces + kRefill + 12;
  const size_t size = full * kPieceBytes + 100;
  host_bin_->hold_buffer(true);
  tmp_.write("h/big", std::string(size, 'b'));
  set_auto_approve(true);
  run(clip_->offer_host_files({(tmp_ / "h/big").string()}, perm()));
  spawn(cs::ClipState::answer_get(clip_, 1));

  // Header and the pieces that reach the high mark: the sender waits for the low one.
  ASSERT_TRUE(parked(kHighPieces, cs::kLowWater)) << pieces_sent(*host_bin_);
  EXPECT_GE(host_bin_->buffered_amount(), cs::kHighWater);
  // Down to the low mark: it goes on until the high mark again.
  host_bin_->release(host_bin_->buffered_amount() - cs::kLowWater);
  ASSERT_TRUE(parked(kHighPieces + kRefill, cs::kLowWater)) << pieces_sent(*host_bin_);
  // Room for the rest: every piece and blob_end go, then it waits for the
  // buffer to empty before it tells the viewer.
  host_bin_->release_all();
  ASSERT_TRUE(parked(full + 1, 0)) << pieces_sent(*host_bin_);
  EXPECT_TRUE(contains(sent_tags(*host_bin_), "blob_end"));
  EXPECT_FALSE(contains(sent_tags(*host_ctl_), "files_done"));
  EXPECT_FALSE(contains(sent_tags(*host_ctl_), "xfer:done"));
  EXPECT_EQ(note_states(1), (std::vector<std::string>{"offered", "start"}));

  host_bin_->release(host_bin_->buffered_amount() - 1);
  ASSERT_TRUE(eventually([&] { return host_bin_->buffered_amount() == 1; }));
  EXPECT_FALSE(contains(sent_tags(*host_ctl_), "files_done"));
  host_bin_->release_all();
  ASSERT_TRUE(viewer_.wait_ctl("files_done"));
  ASSERT_TRUE(wait_note(1, "done"));
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, 1).size() == 2; }));
  EXPECT_EQ(xfer_states(viewer_, 1), (std::vector<std::string>{"start", "done"}));
  ASSERT_TRUE(viewer_.wait_ended_blobs(1));
  auto blob = viewer_.blobs()[0];
  EXPECT_EQ(blob.data.size(), size);
  EXPECT_EQ((*blob.end)["sha256"], sha_hex(blob.data));
  EXPECT_TRUE(host_bin_->watch_levels().empty());
}

// A sender waiting for room ends at once when its transfer is cancelled or
// the channel ends, without waiting for a buffer that may never empty.
TEST_F(ClipFlow, AWaitingSenderEndsAtOnceOnCancelOrAnEndedChannel) {
  host_bin_->hold_buffer(true);
  set_auto_approve(true);
  struct Case {
    std::string name;
    std::function<void(uint32_t)> interrupt;
    std::string state;
    std::string logged;
  } cases[] = {
      {"the host user cancels", [&](uint32_t id) { spawn(clip_->cancel(id, "cancelled_by_host")); },
       "cancelled", "(cancelled)"},
      {"the channel ends", [&](uint32_t) { host_bin_->close(); }, "error", "(kanal clip-bin zamkniety)"},
  };
  size_t offers = 0, pieces = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tmp_.write("h/" + std::to_string(offers) + "/f", std::string((kHighPieces + 4) * kPieceBytes, 'c'));
    run(clip_->offer_host_files({path.string()}, perm()));
    ASSERT_TRUE(viewer_.wait_ctl("files_offer", ++offers));
    uint32_t id = viewer_.ctl_of("files_offer").back()["id"];
    spawn(cs::ClipState::answer_get(clip_, id));
    pieces += kHighPieces;
    ASSERT_TRUE(parked(pieces, cs::kLowWater));
    c.interrupt(id);
    ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, id).size() == 2; }));
    EXPECT_EQ(xfer_states(viewer_, id).back(), c.state);
    EXPECT_TRUE(vxr::test::logged("schowek: oferta " + std::to_string(id) + " przerwana " + c.logged));
    EXPECT_TRUE(host_bin_->watch_levels().empty());
    host_bin_->release_all();
  }
  EXPECT_TRUE(viewer_.ctl_of("files_done").empty());
}

// A picture is held to the same bound, and the session's end stops a
// picture sender that waits for room.
TEST_F(ClipFlow, APictureKeepsToTheBoundAndTheSessionsEndStopsIt) {
  host_bin_->hold_buffer(true);
  auto result = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto sent = result->get_future();
  std::vector<uint8_t> png = pattern((kHighPieces + kRefill + 20) * kPieceBytes, 3);
  auto send = [](std::shared_ptr<cs::ClipState> clip, std::vector<uint8_t> png,
                 std::shared_ptr<std::promise<std::expected<void, std::string>>> result) -> rt::Task<void> {
    result->set_value(co_await clip->send_picture(std::move(png)));
  };
  spawn(send(clip_, png, result));
  ASSERT_TRUE(parked(kHighPieces, cs::kLowWater));
  host_bin_->release(host_bin_->buffered_amount() - cs::kLowWater);
  ASSERT_TRUE(parked(kHighPieces + kRefill, cs::kLowWater));
  run(clip_->close());
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.get(), std::unexpected(std::string("cancelled")));
  ASSERT_TRUE(viewer_.wait_ended_blobs(1));
  EXPECT_EQ((*viewer_.blobs()[0].end)["t"], "blob_abort");
  EXPECT_EQ(pieces_sent(*host_bin_), kHighPieces + kRefill);
}

// A transfer that finds no limit starts at the pace's start rate in small
// pieces instead of handing the channel all it takes. Once the round trip
// shows a queue, the host's file sender keeps to the pace's rate in pieces of
// about 20 ms of it: no piece goes before its turn, the viewer still gets
// every byte in order, and a cancel ends a sender waiting for its turn at
// once.
TEST_F(ClipFlowPaced, AQueueingPathHoldsTheSenderToItsRateInSmallPieces) {
  using vxr::core::pace::Decision;
  using namespace std::chrono_literals;
  set_auto_approve(true);
  EXPECT_EQ(observe(40), Decision::Idle);
  const auto sampled = manual_->now();
  // The first file starts at 64 KiB/s: 4 KiB pieces 1/16 s apart, all of its
  // 48 KiB within the second after the sample.
  run(clip_->offer_host_files({tmp_.write("h/a/f", std::string(12 * 4096, 'a')).string()}, perm()));
  spawn(cs::ClipState::answer_get(clip_, 1));
  ASSERT_TRUE(eventually([&] { return !piece_sizes(0).empty(); }));
  EXPECT_EQ(rate(), vxr::core::pace::kStartRate);
  ASSERT_TRUE(eventually([&] {
    if (piece_sizes(0).size() < 12) manual_->advance(5ms);
    return viewer_.ctl_of("files_done").size() == 1;
  }));
  EXPECT_EQ(piece_sizes(0), std::vector<size_t>(12, 4096));
  ASSERT_LE(manual_->now() - sampled, 1s);
  // What it sent in the second after the sample is what the cut is taken
  // from: 48 KiB/s, cut to 36 KiB/s.
  manual_->advance(sampled + 1s - manual_->now());
  ASSERT_EQ(observe(120), Decision::Cut);
  const double cut = 0.75 * 12 * 4096;
  ASSERT_EQ(rate(), cut);
  EXPECT_EQ(observe(120), Decision::Idle) << "the same report again is no new sample";
  // The cut holds the sender for the queue it saw (80 ms).
  manual_->advance(80ms);

  // 4 KiB pieces (20 ms at the rate is less), 1/9 s apart; the burst lets
  // the first go at once and the second 1/9 s less 20 ms after it. The next
  // transfer keeps the limit: it does not start again.
  const std::string body = std::string(40 * 4096, 'x') + "tail";
  run(clip_->offer_host_files({tmp_.write("h/b/f", body).string()}, perm()));
  // The viewer's reader records the offer on its own thread: the last offer
  // it holds is this one only once it has two.
  ASSERT_TRUE(viewer_.wait_ctl("files_offer", 2));
  const uint32_t second = viewer_.ctl_of("files_offer").back()["id"];
  const auto start = manual_->now();
  const uint64_t polls = manual_->polls();
  spawn(cs::ClipState::answer_get(clip_, second));
  ASSERT_TRUE(eventually([&] { return piece_sizes(12).size() == 1 && manual_->polls() > polls; }));
  EXPECT_EQ(rate(), cut);
  // A stall lets no burst of the turns it missed go: only the turn due and
  // 20 ms more.
  manual_->advance(250ms);
  ASSERT_TRUE(eventually([&] { return piece_sizes(12).size() == 3; })) << piece_sizes(12).size();
  EXPECT_TRUE(eventually([&] { return manual_->polls() > polls + 10; }));
  EXPECT_EQ(piece_sizes(12).size(), 3u);
  ASSERT_TRUE(eventually([&] {
    manual_->advance(5ms);
    return viewer_.ctl_of("files_done").size() == 2;
  }));
  // Not before its bytes at the rate, less the burst and the stall's share.
  EXPECT_GE(manual_->now() - start, 40 * 4096 * 1s / cut - 250ms);
  const auto sizes = piece_sizes(12);
  EXPECT_EQ(sizes.size(), 41u);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 4096), 40);
  EXPECT_EQ(sizes.back(), 4u);
  ASSERT_TRUE(viewer_.wait_ended_blobs(2));
  const auto blobs = viewer_.blobs();
  auto blob = std::find_if(blobs.begin(), blobs.end(), [&](auto& b) { return b.header.value("offer", 0u) == second; });
  ASSERT_NE(blob, blobs.end());
  EXPECT_TRUE(std::string(blob->data.begin(), blob->data.end()) == body);
  EXPECT_EQ((*blob->end)["sha256"], sha_hex(blob->data));

  // A sender waiting for its turn ends at once on a cancel.
  run(clip_->offer_host_files({tmp_.write("h/c/f", std::string(40 * 4096, 'y')).string()}, perm()));
  ASSERT_TRUE(viewer_.wait_ctl("files_offer", 3));
  const uint32_t third = viewer_.ctl_of("files_offer").back()["id"];
  const uint64_t polls_before = manual_->polls();
  spawn(cs::ClipState::answer_get(clip_, third));
  ASSERT_TRUE(eventually([&] { return viewer_.blobs().size() == 3 && manual_->polls() > polls_before + 5; }));
  spawn(clip_->cancel(third, "cancelled_by_host"));
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, third).size() == 2; }));
  EXPECT_EQ(xfer_states(viewer_, third).back(), "cancelled");
  EXPECT_EQ(viewer_.ctl_of("files_done").size(), 2u);
}
