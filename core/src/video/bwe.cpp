#include "video/bwe.h"

#include <algorithm>
#include <cmath>

namespace vxr::core::bwe {
namespace {

constexpr double kMinRate = 300'000;
constexpr double kMaxRate = 20'000'000;
constexpr double kCongestionRttMs = 150;
constexpr int64_t kCongestionHoldSecs = 3;
// The share of the delivered rate a cut goes down to.
constexpr double kDeliveredShare = 0.9;

// The multiplier a loss report asks for, or none for a loss low enough to grow.
std::optional<double> loss_factor(double loss) {
  if (loss > 0.1) return 0.7;
  if (loss > 0.05) return 0.85;
  if (loss > 0.02) return 1.0;
  return std::nullopt;
}

}  // namespace

RateEstimator RateEstimator::for_display(uint32_t native_width, uint32_t native_height) {
  return RateEstimator(std::clamp(double(native_width) * native_height * 3.5, 6'000'000.0, 16'000'000.0));
}

// The estimate times `factor` (1 keeps it); behind a full queue or with a
// sender that used much of the estimate, no more than 90 % of what reached
// the viewer, so the queue drains.
void RateEstimator::cut(double factor, const LinkReport& report, double loss, bool congested) {
  if (factor >= 1) return;
  const double before = estimate_;
  estimate_ *= factor;
  if (report.sent && (congested || *report.sent >= kUsedShare * before))
    estimate_ = std::min(estimate_, *report.sent * (1 - std::clamp(loss, 0.0, 1.0)) * kDeliveredShare);
}

LinkEstimate RateEstimator::update(Instant now, const LinkReport& report) {
  double growth = 1.15;
  if (last_update_) {
    const double d = now > *last_update_
                         ? std::chrono::duration<double>(now - *last_update_).count()
                         : 0.0;
    growth = std::pow(1.15, std::clamp(d, 0.1, 2.0));
  }
  last_update_ = now;

  const auto& rtt = report.rtt;
  if (rtt && *rtt > 0) {
    min_rtt_ = min_rtt_ ? std::min(*min_rtt_, *rtt) : *rtt;
    last_rtt_ = *rtt;
  }
  const auto& loss = report.loss;
  const bool congested = last_rtt_ && min_rtt_ && *last_rtt_ > *min_rtt_ + kCongestionRttMs;
  if (congested) {
    // The first report of a full queue cuts at once; then one cut per window.
    const bool fresh = !congested_since_;
    if (fresh) congested_since_ = now;
    const bool young = !fresh && quality::whole_secs(*congested_since_, now) < kCongestionHoldSecs;
    if (loss) {
      last_loss_ = *loss;
      if (auto f = loss_factor(*loss)) {
        cut(*f, report, *loss, true);
        if (!young) congested_since_ = now;
      } else if (!young) {
        cut(0.85, report, *loss, true);
        congested_since_ = now;
      }
    }
  } else {
    congested_since_.reset();
    if (loss) {
      last_loss_ = *loss;
      const bool queueing = last_rtt_ && min_rtt_ && *last_rtt_ > *min_rtt_ + kQueueingRttMs;
      const bool unused = report.sent && *report.sent < kGrowShare * estimate_;
      if (auto f = loss_factor(*loss)) cut(*f, report, *loss, false);
      else if (!queueing && !unused) estimate_ *= growth;
    }
  }

  estimate_ = std::clamp(estimate_, kMinRate, kMaxRate);
  return last();
}

}  // namespace vxr::core::bwe
