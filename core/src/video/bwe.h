// The session's send-rate estimate from the viewer's RTT and loss reports: a
// loss- and delay-based controller with multiplicative decrease and growth
// scaled by the time between updates. Its result feeds Controller::plan.
//
// Thread contract: a plain value owned by one session task.
#pragma once

#include "video/quality.h"

#include <optional>

namespace vxr::core::bwe {

using quality::Instant;
using quality::LinkEstimate;

class RateEstimator {
 public:
  explicit RateEstimator(double initial_estimate) : estimate_(initial_estimate) {}
  // The session's seed: native width × height × 3.5 within 6,000,000 … 16,000,000.
  static RateEstimator for_display(uint32_t native_width, uint32_t native_height);

  // loss: fraction lost, absent when not reported; rtt: milliseconds, a
  // value of 0 or less is ignored.
  LinkEstimate update(Instant now, std::optional<double> loss, std::optional<double> rtt);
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
  std::optional<double> min_rtt_;
  std::optional<double> last_rtt_;
  std::optional<Instant> congested_since_;
  std::optional<Instant> last_update_;
  double estimate_;
  double last_loss_ = 0;
};

}  // namespace vxr::core::bwe
