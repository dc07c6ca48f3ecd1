// The once-a-second "stats" message of a session: video and link figures and
// a one-word verdict on the link; and the connection route in use. Pure.
#pragma once

#include "proto/json.h"
#include "video/bwe.h"
#include "video/pump.h"
#include "video/quality.h"
#include "webrtc/webrtc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::core::session {

// The pump's counters at one moment. Totals only grow.
struct StatsSnapshot {
  uint64_t frames_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t encode_us = 0;
  uint64_t latency_us = 0;
  uint64_t latency_samples = 0;
  uint64_t frames_captured = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t qp_sum = 0;
  uint64_t qp_count = 0;
  std::optional<uint32_t> qp_min, qp_max, refine_qp;
  std::string encoder;
  std::string refine_encoder;  // empty when none
};

// The pump's running totals in these terms (frames and bytes sent are the
// encoded ones, latency samples the written ones).
StatsSnapshot snapshot_of(const pump::PumpStats& stats);

// "poor", "fair" or "good" for the link against the rate the current picture
// needs at 15 fps and 0.02 bit per pixel (capped at 3 Mbit/s).
std::string_view link_quality(const quality::LinkEstimate& link, uint32_t native_w,
                              uint32_t native_h, double scale);

// The "stats" object; `dt` is the seconds between the snapshots and
// `profile_name` the negotiated profile's display name ("H264 High", ...).
json::Value stats_msg(const StatsSnapshot& now, const StatsSnapshot& before, double dt,
                      const quality::Plan& plan, const quality::LinkEstimate& link,
                      const quality::Controller& controller, std::string_view profile_name);

// What the rate estimator is fed each tick, and what the tick keeps of the
// previous report to get it. The loss is the one the viewer saw between its
// two latest receiver reports on the video stream (packets lost over
// packets expected, from the reports' cumulative counts), not the report's
// own fraction: this viewer sends a report with each retransmission request,
// and the fraction in the latest of them covers only the moment since the
// one before (mostly 0 even with most packets lost). No new report, no loss.
// The sender's rate counts everything the peer sent, retransmissions too.
struct FeedbackState {
  std::optional<uint64_t> highest_seq;
  int64_t packets_lost = 0;
  std::optional<uint64_t> bytes_sent;
};
struct Feedback {
  bool has_report = false;
  bwe::LinkReport link;
};
Feedback feedback_of(const webrtc::StatsReport& report, uint32_t video_ssrc, double dt, FeedbackState& state);

// The route of the selected candidate pair: {"local", "remote", "relay",
// "dtls_cipher", "srtp_cipher", "tls_version"}; null without a transport.
// A candidate missing from the report is null.
json::Value route_of(const webrtc::StatsReport& report);

}  // namespace vxr::core::session
