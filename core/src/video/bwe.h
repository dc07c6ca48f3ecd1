// The session's send-rate estimate from the viewer's RTT and loss reports: a
// loss- and delay-based controller with multiplicative decrease and growth
// scaled by the time between updates. Its result feeds Controller::plan.
//
// Where the sender's own rate is known (`sent`), the estimate grows only
// while the sender uses a large share of it (an estimate the sender never
// tried says nothing of the link), and a cut for a full queue, or for loss
// while the sender used much of the estimate, goes at least down to what
// the link delivered meanwhile, so that one report brings an estimate far
// above the link back to it. A round trip that rose a little
// over its minimum (a queue building) holds the estimate; one well above it
// cuts at once, then at most every 3 s while it lasts.
//
// Thread contract: a plain value owned by one session task.
#pragma once

#include "video/quality.h"

#include <optional>

namespace vxr::core::bwe {

using quality::Instant;
using quality::LinkEstimate;

// One update's figures; each is absent when not known.
struct LinkReport {
  std::optional<double> loss;  // fraction the viewer lost since the last report
  std::optional<double> rtt;   // milliseconds; 0 or less is ignored
  std::optional<double> sent;  // bits per second the sender put out since the last update
};

class RateEstimator {
 public:
  explicit RateEstimator(double initial_estimate) : estimate_(initial_estimate) {}
  // The session's seed: native width × height × 3.5 within 6,000,000 … 16,000,000.
  static RateEstimator for_display(uint32_t native_width, uint32_t native_height);

  // Growth needs the sender at this share of the estimate or more.
  static constexpr double kGrowShare = 0.75;
  // A cut goes down to the delivered rate when the queue is full, or when
  // the sender used this share of the estimate (its loss was its own).
  static constexpr double kUsedShare = 0.5;
  static constexpr double kQueueingRttMs = 50;

  LinkEstimate update(Instant now, const LinkReport& report);
  // loss: fraction lost, absent when not reported; rtt: milliseconds, a
  // value of 0 or less is ignored. The sender's rate is not known.
  LinkEstimate update(Instant now, std::optional<double> loss, std::optional<double> rtt) {
    return update(now, LinkReport{loss, rtt, std::nullopt});
  }
  // The session tick's form: without a receiver report neither figure counts;
  // with one the RTT counts and the loss when present.
  LinkEstimate update(Instant now, bool has_report, bool has_loss, double fraction_lost,
                      double rtt_ms) {
    if (!has_report) return update(now, std::nullopt, std::nullopt);
    return update(now, has_loss ? std::optional(fraction_lost) : std::nullopt, rtt_ms);
  }

  double estimate() const { return estimate_; }
  LinkEstimate last() const { return {last_rtt_, estimate_, last_loss_}; }

 private:
  void cut(double factor, const LinkReport& report, double loss, bool congested);

  std::optional<double> min_rtt_;
  std::optional<double> last_rtt_;
  std::optional<Instant> congested_since_;
  std::optional<Instant> last_update_;
  double estimate_;
  double last_loss_ = 0;
};

}  // namespace vxr::core::bwe
