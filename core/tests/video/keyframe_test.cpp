/*
 * Checks that the forwarder trims incoming RTCP to key-frame requests but leaves outgoing messages
 * alone, and that a key-frame request reaches the pump. Messages enter through handle_read or
 * handle_write and leave by the matching poll call, which gives nullopt once nothing is left. Each
 * packet carries one tag byte, so a comparison shows which packets survived and in what order.
 */
#include "video/keyframe.h"

#include <gtest/gtest.h>

namespace kf = vxr::core::keyframe;
using kf::RtcpKind;

namespace {

kf::RtcpPacket packet(RtcpKind kind, uint8_t tag) { return {kind, {tag}}; }

kf::Message rtcp(std::vector<kf::RtcpPacket> packets, std::vector<uint32_t> attributes = {}) {
  return {std::move(packets), std::move(attributes)};
}

}  // namespace

// A compound with no packet left yields no message, not an empty one. Otherwise the marker is
// appended to the attributes: {7} becomes {7, kForwardedAttribute}. Bytes that are not RTCP gain
// no marker.
TEST(KeyframeRequestForwarder, IncomingRtcpKeepsOnlyPictureLossAndFullIntraRequests) {
  struct Case {
    const char* name;
    kf::Message in;
    std::optional<kf::Message> out;
  } cases[] = {
      {"receiver report then PLI",
       rtcp({packet(RtcpKind::ReceiverReport, 1), packet(RtcpKind::PictureLossIndication, 2)}, {7}),
       rtcp({packet(RtcpKind::PictureLossIndication, 2)}, {7, kf::kForwardedAttribute})},
      {"FIR and PLI keep their order",
       rtcp({packet(RtcpKind::FullIntraRequest, 1), packet(RtcpKind::Nack, 2),
             packet(RtcpKind::PictureLossIndication, 3)}),
       rtcp({packet(RtcpKind::FullIntraRequest, 1), packet(RtcpKind::PictureLossIndication, 3)},
            {kf::kForwardedAttribute})},
      {"receiver report only", rtcp({packet(RtcpKind::ReceiverReport, 1)}), std::nullopt},
      {"empty compound", rtcp({}), std::nullopt},
      {"other RTCP", rtcp({packet(RtcpKind::SenderReport, 1), packet(RtcpKind::RemoteBitrateEstimate, 2)}),
       std::nullopt},
      {"not RTCP", kf::Message{std::vector<uint8_t>{1, 2, 3}, {5}},
       kf::Message{std::vector<uint8_t>{1, 2, 3}, {5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kf::KeyframeRequestForwarder f;
    f.handle_read(c.in);
    EXPECT_EQ(f.poll_read(), c.out);
    EXPECT_EQ(f.poll_read(), std::nullopt);
    // Reading must leave nothing on the write side.
    EXPECT_EQ(f.poll_write(), std::nullopt);
  }
}

TEST(KeyframeRequestForwarder, OutgoingMessagesPassUnchangedInOrder) {
  kf::KeyframeRequestForwarder f;
  // The read side drops a sender report; the write side must keep it and add no attribute.
  const auto a = rtcp({packet(RtcpKind::SenderReport, 1)}, {1});
  const kf::Message b{std::vector<uint8_t>{9}, {}};
  f.handle_write(a);
  f.handle_write(b);
  EXPECT_EQ(f.poll_write(), a);
  EXPECT_EQ(f.poll_write(), b);
  EXPECT_EQ(f.poll_write(), std::nullopt);
  EXPECT_EQ(f.poll_read(), std::nullopt);
}

TEST(KeyframeRequests, RaiseThePumpFlag) {
  auto ctl = vxr::core::pump::PumpCtl::create(1280);
  auto requests = kf::pump_requests(ctl);
  EXPECT_FALSE(ctl->keyframe_requested());
  requests->request_keyframe();
  EXPECT_TRUE(ctl->keyframe_requested());
  // Taking the request also clears it, while keyframe_requested only looks.
  EXPECT_TRUE(ctl->take_keyframe_request());
  EXPECT_FALSE(ctl->keyframe_requested());
}
