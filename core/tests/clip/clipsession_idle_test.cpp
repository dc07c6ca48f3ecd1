#include "clip/clipsession/clipsession.h"

#include "clipsession_fixture.h"
#include "eventually.h"

using namespace clip_test;

namespace {

class ClipIdle : public ClipSession {
 protected:
  std::shared_ptr<const rt::Clock> make_clock() override { return manual_; }
  // Moves the clock one idle check at a time, each once the watcher waits for it.
  bool advance_idle_checks(int n) {
    for (int k = 0; k < n; ++k) {
      if (!vxr::test::waits_until(*manual_, manual_->now() + cs::kIdleCheck)) return false;
      manual_->advance(cs::kIdleCheck);
    }
    return true;
  }
  std::shared_ptr<rt::ManualClock> manual_ = std::make_shared<rt::ManualClock>();
};

}  // namespace

// The viewer numbers its offers itself, so a stalled upload may share its
// id with the host's own offer. The idle limit ends the upload only: the
// host offer of that number is still served when the host user allows it.
TEST_F(ClipIdle, TheIdleLimitEndsOnlyTheStalledUpload) {
  auto host_file = tmp_.write("h/host.txt", "from the host");
  run(clip_->offer_host_files({host_file.string()}, perm()));
  ASSERT_TRUE(viewer_.wait_ctl("files_offer"));
  const uint32_t id = viewer_.ctl_of("files_offer")[0]["id"];
  ASSERT_EQ(id, 1u);
  accept_now(id, {{0, "stalled.bin", 10, false}});

  const int checks = static_cast<int>(cs::kIdleLimit / cs::kIdleCheck);
  ASSERT_TRUE(advance_idle_checks(checks - 1));
  ASSERT_TRUE(vxr::test::waits_until(*manual_, manual_->now() + cs::kIdleCheck));
  EXPECT_FALSE(cancel_of(viewer_, id).has_value());
  manual_->advance(cs::kIdleCheck);
  ASSERT_TRUE(viewer_.wait([&] { return cancel_of(viewer_, id).has_value(); }));
  EXPECT_EQ((*cancel_of(viewer_, id))["reason"], "timeout");
  ASSERT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, id).size() == 2; }));
  EXPECT_EQ(xfer_states(viewer_, id), (std::vector<std::string>{"start", "cancelled"}));
  EXPECT_FALSE(fs::exists(incoming_root(id)));

  spawn(cs::ClipState::answer_get(clip_, id));
  ASSERT_TRUE(wait_note(id, "request"));
  approve(id, true);
  ASSERT_TRUE(viewer_.wait_ctl("files_done"));
  EXPECT_EQ(viewer_.ctl_of("files_cancel").size(), 1u);
  ASSERT_TRUE(viewer_.wait_ended_blobs(1));
  EXPECT_EQ(viewer_.blobs()[0].data, bytes_of("from the host"));
  // The row's "done" follows "files_done" on the channel.
  EXPECT_TRUE(viewer_.wait([&] { return xfer_states(viewer_, id).back() == "done"; }));
}
