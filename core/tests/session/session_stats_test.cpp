/*
 * Tests the figures a session derives from raw counters and WebRTC statistics. feedback_of turns
 * successive reports into loss, rate and round-trip time, link_quality grades such an estimate,
 * stats_msg compares two snapshots to build the message for the viewer, snapshot_of fills a
 * snapshot from the pump's counters, and route_of describes the connection in use. Most figures
 * are differences over an interval, so the tests feed pairs or runs of values and check the
 * arithmetic, the rounding and the cases where there is nothing to compare.
 */
#include "session/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace vxr::core::session {
namespace {

// What the tick feeds the rate estimator from a run of statistics reports:
// the loss between the viewer's two latest receiver reports on the video
// stream (the report's own fraction covers only the moment since the
// viewer's previous report, and so reads 0 with most packets lost), and the
// sender's rate over everything it sent.
TEST(Feedback, LossBetweenReportsAndTheSendersRate) {
  constexpr uint32_t kVideo = 7;
  // `lost` and `seq` are running totals, not figures per report. The fixed 0.043 is the round-trip
  // time in seconds, which the loop expects back as 43 ms.
  auto rr = [](uint32_t ssrc, int64_t lost, std::optional<uint64_t> seq, double fraction = 0.0) {
    return webrtc::RemoteInboundRtpStats{ssrc, 0.043, fraction, lost, 0.0, seq};
  };
  auto out = [](uint32_t ssrc, uint64_t bytes) { return webrtc::OutboundRtpStats{ssrc, 0, bytes, 0, 0, 0}; };
  struct Tick {
    std::vector<webrtc::RemoteInboundRtpStats> reports;
    std::vector<webrtc::OutboundRtpStats> sent;
    bool has_report;
    std::optional<double> loss, rate;
  };
  // In the first case's second tick 104 - 4 = 100 packets are lost out of 1200 - 1000 = 200
  // expected, a loss of 0.5, and 250,000 bytes in one second make 2,000,000 bit/s. The third tick
  // repeats the report, so there is no loss figure at all, unlike the fourth, where a new report
  // shows 0.0. A count that falls, from 50 to 30, gives 0.0, and 300 lost of 100 expected is held
  // at 1.0.
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  } cases[] = {
      {"lost over expected between reports; none without a new report",
       {{{rr(kVideo, 4, 1000)}, {out(kVideo, 10'000)}, true, std::nullopt, std::nullopt},
        {{rr(kVideo, 104, 1200, 0.0)}, {out(kVideo, 260'000)}, true, 0.5, 2'000'000},
        {{rr(kVideo, 104, 1200, 0.0)}, {out(kVideo, 260'000)}, true, std::nullopt, 0},
        {{rr(kVideo, 104, 1400)}, {out(kVideo, 385'000)}, true, 0.0, 1'000'000}}},
      {"retransmissions' bytes count in the rate; repaired packets lower the count",
       {{{rr(kVideo, 50, 100)}, {out(kVideo, 0), out(9, 0)}, true, std::nullopt, std::nullopt},
        {{rr(kVideo, 30, 300)}, {out(kVideo, 100'000), out(9, 150'000)}, true, 0.0, 2'000'000}}},
      {"the video stream's report, not the first one",
       {{{rr(9, 0, 50), rr(kVideo, 0, 1000)}, {}, true, std::nullopt, std::nullopt},
        {{rr(9, 0, 60), rr(kVideo, 25, 1100)}, {}, true, 0.25, std::nullopt}}},
      {"a report without sequence numbers: its own fraction",
       {{{rr(kVideo, 0, std::nullopt, 0.3)}, {}, true, 0.3, std::nullopt}}},
      {"no report: no loss, the rate still",
       {{{}, {out(kVideo, 1000)}, false, std::nullopt, std::nullopt},
        {{}, {out(kVideo, 126'000)}, false, std::nullopt, 1'000'000}}},
      {"more lost than expected stays a whole",
       {{{rr(kVideo, 0, 100)}, {}, true, std::nullopt, std::nullopt},
        {{rr(kVideo, 300, 200)}, {}, true, 1.0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carries the previous totals from tick to tick. It starts empty for each case, so a first
    // tick has no rate, and its loss can come only from the report's own fraction.
    FeedbackState state;
    int n = 0;
    for (const auto& t : c.ticks) {
      SCOPED_TRACE(testing::Message() << "tick " << ++n);
      webrtc::StatsReport report;
      report.remote_inbound = t.reports;
      report.outbound = t.sent;
      // The 1.0 is the time since the last tick in seconds.
      const Feedback f = feedback_of(report, kVideo, 1.0, state);
      EXPECT_EQ(f.has_report, t.has_report);
      EXPECT_EQ(f.link.loss, t.loss);
      EXPECT_EQ(f.link.sent, t.rate);
      if (t.has_report) EXPECT_EQ(f.link.rtt, 43.0);
    }
  }
}

// The rows sit on both sides of each limit. A round trip of 150 ms can still be good, 151 is fair
// and 401 poor; a loss of 0.02 can be good, 0.1 is fair and 0.1001 poor. Below 0.3 E the rate is
// poor and below 0.8 E fair. At 3840 x 2160 the upper limit is 1,990,656, just above the 1,990,000
// tested; with E capped at 3,000,000 it is 2,400,000, and a rate equal to it counts as good.
TEST(LinkQuality, Thresholds) {
  struct Case {
    std::optional<double> rtt;
    double loss, rate;
    uint32_t w, h;
    const char* expected;
  };
  // 1920 x 1080 at scale 1: E = 622,080 bit/s; 0.3 E = 186,624; 0.8 E = 497,664.
  const Case cases[] = {
      {401, 0, 1e7, 1920, 1080, "poor"},      {151, 0, 1e7, 1920, 1080, "fair"},
      {150, 0.02, 1e7, 1920, 1080, "good"},   {150, 0.1, 1e7, 1920, 1080, "fair"},
      {10, 0.1001, 1e7, 1920, 1080, "poor"},  {std::nullopt, 0, 186'000, 1920, 1080, "poor"},
      {10, 0, 400'000, 1920, 1080, "fair"},   {10, 0, 500'000, 1920, 1080, "good"},
      // 3840 x 2160: E = 2,488,320, under the cap; 6000 x 4000: capped at 3,000,000.
      {10, 0, 1'990'000, 3840, 2160, "fair"}, {10, 0, 2'400'000, 6000, 4000, "good"},
      {10, 0, 2'300'000, 6000, 4000, "fair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rtt.value_or(-1) << " " << c.loss << " " << c.rate);
    // The estimate takes the rate before the loss, the reverse of the order in the table.
    EXPECT_EQ(link_quality({c.rtt, c.rate, c.loss}, c.w, c.h, 1.0), c.expected);
  }
}

class StatsMsgTest : public ::testing::Test {
 protected:
  quality::Controller controller{1920, 1080, 3840, 2160};
  quality::Plan plan{std::nullopt, 4'000'000, 30, 1920, false, false};
  quality::LinkEstimate link{std::nullopt, 5e6, 0.0};
};

TEST_F(StatsMsgTest, FirstTickWithoutFrames) {
  StatsSnapshot s;
  s.encoder = "openh264";
  // Passing one snapshot as both now and before makes every difference zero. Rates and average
  // times then read 0.0, while the quantiser and the round trip, which have no sample, read null.
  auto m = stats_msg(s, s, 1.0, plan, link, controller, "H264 High");
  EXPECT_EQ(m["fps"], 0.0);
  EXPECT_EQ(m["enc_ms"], 0.0);
  EXPECT_EQ(m["qp"], nullptr);
  EXPECT_EQ(m["lat_ms"], 0.0);
  EXPECT_EQ(m["rtt_ms"], nullptr);
  EXPECT_EQ(m["refine_encoder"], nullptr);
  EXPECT_EQ(m["codec"], "H264 Constrained Baseline");  // software encoder, whatever was negotiated
  EXPECT_EQ(m["mode"], "auto");
  EXPECT_EQ(json::dump(m).substr(0, 11), "{\"bitrate\":");
  // Adding or removing a field of the message changes this count.
  EXPECT_EQ(m.size(), 24u);
}

TEST_F(StatsMsgTest, IntervalFigures) {
  StatsSnapshot before;
  before.frames_sent = 100;
  before.bytes_sent = 1'000'000;
  before.encode_us = 500'000;
  before.qp_sum = 2'000;
  before.qp_count = 100;
  before.latency_us = 1'000'000;
  before.latency_samples = 100;
  before.frames_captured = 200;
  // Starts as a copy, so a counter not raised below contributes a difference of zero.
  StatsSnapshot now = before;
  now.frames_sent = 130;
  now.bytes_sent = 1'250'000;
  now.encode_us = 500'000 + 30 * 4'250;
  now.qp_sum = 2'000 + 30 * 25;
  now.qp_count = 130;
  now.latency_us = 1'000'000 + 30 * 12'345;
  now.latency_samples = 130;
  now.frames_captured = 260;
  now.width = 960;
  now.height = 540;
  // Only the lower bound is set; the upper one is left out to show that it is sent as null.
  now.qp_min = 20;
  now.encoder = "videotoolbox";
  link.rtt = 12.34;
  link.loss = 0.01234;
  auto m = stats_msg(now, before, 2.0, plan, link, controller, "H264 High");
  // Over two seconds 30 frames give 15 fps, 60 captured frames give 30, and 250,000 bytes give
  // 1,000,000 bit/s. Encoding took 4,250 us a frame, which is rounded to 4.3 ms.
  EXPECT_EQ(m["fps"], 15.0);
  EXPECT_EQ(m["cap_fps"], 30.0);
  EXPECT_EQ(m["bitrate"], 1'000'000u);
  EXPECT_EQ(m["enc_ms"], 4.3);
  EXPECT_EQ(m["qp"], 25.0);
  EXPECT_EQ(m["lat_ms"], 12.3);
  EXPECT_EQ(m["rtt_ms"], 12.3);
  EXPECT_EQ(m["loss"], 0.012);
  // The encoded width over the source width, 960 / 1920.
  EXPECT_EQ(m["scale"], 0.5);
  EXPECT_EQ(m["qp_min"], 20);
  EXPECT_EQ(m["qp_max"], nullptr);
  // A hardware encoder reports the codec that was negotiated, unlike openh264 in the test above.
  EXPECT_EQ(m["codec"], "H264 High");
  // The running total since the start, not the 30 frames of the interval.
  EXPECT_EQ(m["sent_total"], 130u);
  EXPECT_EQ(m["target_bitrate"], 4'000'000u);

  // Counters that went backwards count as 0; a dt of 0 gives null, not a crash.
  auto back = stats_msg(before, now, 0.0, plan, link, controller, "H264 High");
  EXPECT_EQ(back["fps"], nullptr);
  EXPECT_EQ(back["bitrate"], 0u);
  EXPECT_EQ(back["qp"], nullptr);
}

TEST(SnapshotOf, MapsThePumpCounters) {
  // Each counter gets a different value, so two fields swapped in the mapping would show. The
  // number of latency samples is taken from the written frames.
  pump::PumpStats p;
  p.encoded_frames = 3;
  p.encoded_bytes = 4;
  p.written_frames = 5;
  p.captured_frames = 6;
  p.encoder = "openh264";
  auto s = snapshot_of(p);
  EXPECT_EQ(s.frames_sent, 3u);
  EXPECT_EQ(s.bytes_sent, 4u);
  EXPECT_EQ(s.latency_samples, 5u);
  EXPECT_EQ(s.frames_captured, 6u);
  EXPECT_EQ(s.encoder, "openh264");
}

TEST(Route, SelectedPairOfTheReport) {
  auto cand = [](const char* id, const char* type, const char* relay_protocol) {
    return webrtc::CandidateStats{id, type, "udp", relay_protocol, "10.0.0.1", 4000, ""};
  };
  auto object = [](const char* type, const char* relay_protocol) {
    return json::Value{{"type", type}, {"protocol", "udp"}, {"relay_protocol", relay_protocol}};
  };
  struct Case {
    const char* name;
    std::vector<webrtc::TransportStats> transports;
    std::vector<webrtc::CandidatePairStats> pairs;
    json::Value local, remote;
    bool relay;
  };
  // The nominated pair is deliberately not the one most transports below select, so the rows tell
  // the two ways of choosing apart: p1 leads to a host and a relay candidate, p2 to a srflx and a
  // host one.
  const std::vector<webrtc::CandidatePairStats> pairs = {{"p1", "l1", "r1", false},
                                                         {"p2", "l2", "r2", true}};
  // The transport's selected pair wins, and the nominated one is used when none is named. A pair
  // whose remote candidate is not in the report still gives its local side, with null for the
  // other. The relay flag is true in the rows where the remote candidate is a relay.
  const Case cases[] = {
      {"the transport's selected pair", {{"t", "p1", "aes", "srtp", "1.2"}}, pairs,
       object("host", "unspecified"), object("relay", "udp"), true},
      {"no selected pair: the nominated one", {{"t", "", "aes", "srtp", "1.2"}}, pairs,
       object("srflx", "unspecified"), object("host", "unspecified"), false},
      {"no pair at all", {{"t", "p9", "aes", "srtp", "1.2"}}, {}, nullptr, nullptr, false},
      {"a candidate missing from the report", {{"t", "p3", "aes", "srtp", "1.2"}},
       {{"p3", "l1", "gone", false}}, object("host", "unspecified"), nullptr, false},
      {"the last transport counts",
       {{"t0", "p2", "x", "y", "z"}, {"t", "p1", "aes", "srtp", "1.2"}}, pairs,
       object("host", "unspecified"), object("relay", "udp"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::StatsReport report;
    report.transports = c.transports;
    report.pairs = c.pairs;
    report.candidates = {cand("l1", "host", "unspecified"), cand("r1", "relay", "udp"),
                         cand("l2", "srflx", "unspecified"), cand("r2", "host", "unspecified")};
    auto route = route_of(report);
    EXPECT_EQ(route["local"], c.local);
    EXPECT_EQ(route["remote"], c.remote);
    EXPECT_EQ(route["relay"], c.relay);
    // In the row with two transports the first carries x, y and z, so these checks also prove that
    // the ciphers come from the last one.
    EXPECT_EQ(route["dtls_cipher"], "aes");
    EXPECT_EQ(route["srtp_cipher"], "srtp");
    EXPECT_EQ(route["tls_version"], "1.2");
  }
  // An empty report gives null rather than an object with empty fields.
  EXPECT_TRUE(route_of(webrtc::StatsReport{}).is_null());
}

}  // namespace
}  // namespace vxr::core::session
