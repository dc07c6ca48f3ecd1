#include "video/bwe.h"

#include <algorithm>
#include <cmath>

namespace vxr::core::bwe {
namespace {

constexpr double kMinRate = 300'000;
constexpr double kMaxRate = 20'000'000;
constexpr double kCongestionRttMs = 150;
constexpr int64_t kCongestionHoldSecs = 3;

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

LinkEstimate RateEstimator::update(Instant now, std::optional<double> loss, std::optional<double> rtt) {
  double growth = 1.15;
  if (last_update_) {
    const double d = now > *last_update_
                         ? std::chrono::duration<double>(now - *last_update_).count()
                         : 0.0;
    growth = std::pow(1.15, std::clamp(d, 0.1, 2.0));
  }
  last_update_ = now;

  if (rtt && *rtt > 0) {
    min_rtt_ = min_rtt_ ? std::min(*min_rtt_, *rtt) : *rtt;
    last_rtt_ = *rtt;
  }

  const bool congested = last_rtt_ && min_rtt_ && *last_rtt_ > *min_rtt_ + kCongestionRttMs;
  if (congested) {
    if (!congested_since_) congested_since_ = now;
    const bool young = quality::whole_secs(*congested_since_, now) < kCongestionHoldSecs;
    if (loss) {
      last_loss_ = *loss;
      if (auto f = loss_factor(*loss)) {
        estimate_ *= *f;
        if (!young) congested_since_ = now;
      } else if (!young) {
        estimate_ *= 0.85;
        congested_since_ = now;
      }
    }
  } else {
    congested_since_.reset();
    if (loss) {
      last_loss_ = *loss;
      estimate_ *= loss_factor(*loss).value_or(growth);
    }
  }

  estimate_ = std::clamp(estimate_, kMinRate, kMaxRate);
  return last();
}

}  // namespace vxr::core::bwe
