/*
 * Turns the pump's running totals and the WebRTC statistics report into the figures a session tick
 * needs. Two snapshots taken `dt` seconds apart are subtracted to give rates and averages for the
 * viewer's message, together with a verdict on the link. The report separately yields the
 * connection route and the estimator's input. Only the latter remembers anything between calls, in
 * a FeedbackState that the caller must pass again with the next report.
 */
#include "session/stats.h"

#include "proto/perm.h"
#include "session/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vxr::core::session {

namespace {

using summary::round_to;

// A total that went backwards, say from 900 to 5, counts as no progress instead of wrapping to a
// huge unsigned number.
uint64_t diff(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// JSON has no NaN or infinity; a rate divided by a zero `dt` ends here as null.
json::Value num(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

json::Value opt(std::optional<uint32_t> v) {
  if (!v) return nullptr;
  return *v;
}

uint64_t bits_per_second(uint64_t bytes, double dt) {
  double v = static_cast<double>(bytes) * 8.0 / dt;
  if (!(v > 0)) return 0;  // negative or NaN
  // The literal rounds to 2^64 as a double; casting a value that large to uint64_t would be
  // undefined, so it is clamped.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

// The initialiser is positional: its order must follow the fields of StatsSnapshot, and swapping
// two counters of the same type would still compile.
StatsSnapshot snapshot_of(const pump::PumpStats& p) {
  return {p.encoded_frames, p.encoded_bytes, p.encode_us, p.latency_us, p.written_frames,
          p.captured_frames, p.width, p.height, p.qp_sum, p.qp_count, p.qp_min, p.qp_max,
          p.refine_qp, p.encoder, p.refine_encoder};
}

std::string_view link_quality(const quality::LinkEstimate& link, uint32_t native_w,
                              uint32_t native_h, double scale) {
  double rtt = link.rtt.value_or(0);
  // For 1920×1080 at scale 1 this gives 622,080 bit/s, so the link is poor below 186,624 and fair
  // below 497,664. An unknown round trip counts as 0 and never lowers the verdict.
  double expected = std::min(static_cast<double>(native_w) * static_cast<double>(native_h) *
                                 scale * scale * 15 * 0.02,
                             3'000'000.0);
  if (link.loss > 0.1 || rtt > 400 || link.rate < 0.3 * expected) return "poor";
  if (rtt > 150 || link.loss > 0.02 || link.rate < 0.8 * expected) return "fair";
  return "good";
}

json::Value stats_msg(const StatsSnapshot& now, const StatsSnapshot& before, double dt,
                      const quality::Plan& plan, const quality::LinkEstimate& link,
                      const quality::Controller& controller, std::string_view profile_name) {
  uint64_t frames = diff(now.frames_sent, before.frames_sent);
  uint64_t qp_n = diff(now.qp_count, before.qp_count);
  uint64_t lat_n = diff(now.latency_samples, before.latency_samples);
  // A width of 0 becomes 1 to keep the scale division below defined.
  double native_w = controller.native_width() == 0 ? 1.0 : controller.native_width();

  json::Value m = json::Value::object();
  m["t"] = "stats";
  m["fps"] = num(round_to(static_cast<double>(frames) / dt));
  m["cap_fps"] =
      num(round_to(static_cast<double>(diff(now.frames_captured, before.frames_captured)) / dt));
  m["captured_total"] = now.frames_captured;
  m["sent_total"] = now.frames_sent;
  m["bitrate"] = bits_per_second(diff(now.bytes_sent, before.bytes_sent), dt);
  m["target_bitrate"] = plan.bitrate;
  m["max_fps"] = plan.fps;
  m["w"] = now.width;
  m["h"] = now.height;
  m["rtt_ms"] = link.rtt ? num(round_to(*link.rtt)) : json::Value(nullptr);
  m["loss"] = num(round_to(link.loss, 3));
  m["encoder"] = now.encoder;
  m["codec"] = now.encoder == "openh264" ? "H264 Constrained Baseline" : std::string(profile_name);
  // Microseconds per frame in this interval, then milliseconds: 150,000 µs over 30 frames gives 5.
  m["enc_ms"] = frames == 0 ? json::Value(0.0)
                            : num(round_to(static_cast<double>(diff(now.encode_us, before.encode_us)) /
                                           static_cast<double>(frames) / 1000.0));
  m["qp"] = qp_n == 0 ? json::Value(nullptr)
                      : num(round_to(static_cast<double>(diff(now.qp_sum, before.qp_sum)) /
                                     static_cast<double>(qp_n)));
  m["qp_min"] = opt(now.qp_min);
  m["qp_max"] = opt(now.qp_max);
  m["refine_qp"] = opt(now.refine_qp);
  m["refine_encoder"] = now.refine_encoder.empty() ? json::Value(nullptr) : json::Value(now.refine_encoder);
  m["scale"] = num(round_to(static_cast<double>(now.width) / native_w));
  m["lat_ms"] = lat_n == 0 ? json::Value(0.0)
                           : num(round_to(static_cast<double>(diff(now.latency_us, before.latency_us)) /
                                          static_cast<double>(lat_n) / 1000.0));
  m["mode"] = std::string(proto::word(controller.mode()));
  m["quality"] = std::string(link_quality(link, controller.native_width(),
                                          controller.native_height(), controller.scale()));
  return m;
}

json::Value route_of(const webrtc::StatsReport& report) {
  if (report.transports.empty()) return nullptr;
  const auto& transport = report.transports.back();
  const webrtc::CandidatePairStats* pair = report.pair(transport.selected_candidate_pair_id);
  // Without a usable selected id the first nominated pair stands in; with neither, both candidates
  // are null and `relay` is false.
  if (!pair) {
    auto nominated = std::find_if(report.pairs.begin(), report.pairs.end(),
                                  [](const auto& p) { return p.nominated; });
    if (nominated != report.pairs.end()) pair = &*nominated;
  }
  auto candidate = [&](const std::string* id) -> json::Value {
    const webrtc::CandidateStats* c = id ? report.candidate(*id) : nullptr;
    if (!c) return nullptr;
    return {{"type", c->type}, {"protocol", c->protocol}, {"relay_protocol", c->relay_protocol}};
  };
  json::Value local = candidate(pair ? &pair->local_candidate_id : nullptr);
  json::Value remote = candidate(pair ? &pair->remote_candidate_id : nullptr);
  auto is_relay = [](const json::Value& c) { return c.is_object() && c["type"] == "relay"; };
  json::Value route = json::Value::object();
  route["local"] = local;
  route["remote"] = remote;
  route["relay"] = is_relay(local) || is_relay(remote);
  route["dtls_cipher"] = transport.dtls_cipher;
  route["srtp_cipher"] = transport.srtp_cipher;
  route["tls_version"] = transport.tls_version;
  return route;
}

Feedback feedback_of(const webrtc::StatsReport& report, uint32_t video_ssrc, double dt, FeedbackState& state) {
  Feedback out;
  if (!report.outbound.empty()) {
    uint64_t bytes = 0;
    for (const auto& o : report.outbound) bytes += o.bytes_sent;
    // Needs an earlier total, so the first call only stores the baseline; 125,000 more bytes in 1
    // s is 1,000,000 bit/s.
    if (state.bytes_sent && dt > 0) out.link.sent = double(diff(bytes, *state.bytes_sent)) * 8 / dt;
    state.bytes_sent = bytes;
  }
  const webrtc::RemoteInboundRtpStats* rr = nullptr;
  for (const auto& r : report.remote_inbound)
    if (r.ssrc == video_ssrc) rr = &r;
  // With no entry for the video stream, the first one is used.
  if (!rr && !report.remote_inbound.empty()) rr = &report.remote_inbound.front();
  if (!rr) return out;
  out.has_report = true;
  if (rr->round_trip_time) out.link.rtt = *rr->round_trip_time * 1000.0;
  if (rr->highest_seq) {
    // Sequence 1000 to 1100 with losses 5 to 15 gives 10 / 100 = 0.1. The cumulative loss can fall
    // when late or duplicate packets arrive, hence the floor at 0.
    if (state.highest_seq && *rr->highest_seq > *state.highest_seq) {
      const double expected = double(*rr->highest_seq - *state.highest_seq);
      const double lost = double(std::max<int64_t>(rr->packets_lost - state.packets_lost, 0));
      out.link.loss = std::min(lost / expected, 1.0);
    }
    // Any change moves the baseline, including a step backwards. With an unchanged sequence number
    // the old loss count stays, so losses reported meanwhile fall into the next interval.
    if (!state.highest_seq || *rr->highest_seq != *state.highest_seq) {
      state.highest_seq = rr->highest_seq;
      state.packets_lost = rr->packets_lost;
    }
  } else {
    // A stack that does not tell the sequence numbers: the report's own fraction.
    out.link.loss = rr->fraction_lost;
  }
  return out;
}

}  // namespace vxr::core::session
