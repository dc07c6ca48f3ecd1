#include "clip/clipsession/clipsession.h"

#include "clipsession_fixture.h"
#include "eventually.h"

using namespace clip_test;

namespace {

using vxr::test::eventually;

// The binary messages the host has handed to its end of "clip-bin".
size_t pieces_sent(const vxr::test::MemoryChannel& ch) {
  size_t n = 0;
  for (const auto& m : ch.sent()) n += std::holds_alternative<ss::ChannelBinary>(m);
  return n;
}

std::vector<std::string> sent_tags(const vxr::test::MemoryChannel& ch) {
  std::vector<std::string> out;
  for (const auto& m : ch.sent()) {
    if (auto* t = std::get_if<ss::ChannelText>(&m)) {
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

}  // namespace

// The host's file sender keeps at most the high mark (plus one piece) in the
// channel's buffer, goes on when the low-water signal says the buffer is down
// to the low mark, and says "done" only once the last byte has left it.
TEST_F(ClipFlow, TheFileSenderStopsAtTheBoundAndSaysDoneWhenTheBufferIsEmpty) {
  static_assert(cs::kHighWater == 16 * kPieceBytes && cs::kLowWater == 4 * kPieceBytes);
  const size_t size = 40 * kPieceBytes + 100;
  host_bin_->hold_buffer(true);
  tmp_.write("h/big", std::string(size, 'b'));
  set_auto_approve(true);
  run(clip_->offer_host_files({(tmp_ / "h/big").string()}, perm()));
  spawn(cs::ClipState::answer_get(clip_, 1));

  // Header and 16 pieces reach the high mark: the sender waits for the low one.
  ASSERT_TRUE(parked(16, cs::kLowWater)) << pieces_sent(*host_bin_);
  EXPECT_GE(host_bin_->buffered_amount(), cs::kHighWater);
  // Down to the low mark: it goes on until the high mark again (12 pieces).
  host_bin_->release(host_bin_->buffered_amount() - cs::kLowWater);
  ASSERT_TRUE(parked(28, cs::kLowWater)) << pieces_sent(*host_bin_);
  // Room for the rest: every piece and blob_end go, then it waits for the
  // buffer to empty before it tells the viewer.
  host_bin_->release_all();
  ASSERT_TRUE(parked(41, 0)) << pieces_sent(*host_bin_);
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
    auto path = tmp_.write("h/" + std::to_string(offers) + "/f", std::string(20 * kPieceBytes, 'c'));
    run(clip_->offer_host_files({path.string()}, perm()));
    ASSERT_TRUE(viewer_.wait_ctl("files_offer", ++offers));
    uint32_t id = viewer_.ctl_of("files_offer").back()["id"];
    spawn(cs::ClipState::answer_get(clip_, id));
    pieces += 16;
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
  std::vector<uint8_t> png = pattern(48 * kPieceBytes, 3);
  auto send = [](std::shared_ptr<cs::ClipState> clip, std::vector<uint8_t> png,
                 std::shared_ptr<std::promise<std::expected<void, std::string>>> result) -> rt::Task<void> {
    result->set_value(co_await clip->send_picture(std::move(png)));
  };
  spawn(send(clip_, png, result));
  ASSERT_TRUE(parked(16, cs::kLowWater));
  host_bin_->release(host_bin_->buffered_amount() - cs::kLowWater);
  ASSERT_TRUE(parked(28, cs::kLowWater));
  run(clip_->close());
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.get(), std::unexpected(std::string("cancelled")));
  ASSERT_TRUE(viewer_.wait_ended_blobs(1));
  EXPECT_EQ((*viewer_.blobs()[0].end)["t"], "blob_abort");
  EXPECT_EQ(pieces_sent(*host_bin_), 28u);
}
