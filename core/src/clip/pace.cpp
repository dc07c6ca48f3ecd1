#include "clip/pace.h"

#include <algorithm>
#include <utility>

namespace vxr::core::pace {
namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration from_secs(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

void FilePace::begin() {
  // Without a round trip there is no queue to see: the sender is not held.
  if (rate_ || active_ || sent_since_ > 0 || !base_rtt_ms()) return;
  rate_ = kStartRate;
  starting_ = true;
  step_ = kMinStep;
  next_send_.reset();
}

void FilePace::sent(Clock::time_point now, uint64_t bytes) {
  if (!first_sent_) first_sent_ = now;
  sent_since_ += bytes;
}

void FilePace::note_base(Clock::time_point now, double rtt_ms) {
  auto& newest = buckets_[newest_];
  if (newest && now - newest->start < kBucket) {
    newest->min_ms = std::min(newest->min_ms, rtt_ms);
    return;
  }
  // A new bucket pushes out the oldest, and with it the lows it held: a
  // route that got slower becomes the base within the window.
  if (newest) newest_ = (newest_ + 1) % buckets_.size();
  buckets_[newest_] = Bucket{now, rtt_ms};
}

std::optional<double> FilePace::base_rtt_ms() const {
  std::optional<double> low;
  for (const auto& b : buckets_) {
    if (b) low = std::min(low.value_or(b->min_ms), b->min_ms);
  }
  return low;
}

Decision FilePace::observe_rtt(Clock::time_point now, double rtt_ms, uint64_t buffered) {
  if (!(rtt_ms > 0)) return Decision::Idle;
  note_base(now, rtt_ms);
  const auto since = last_sample_ ? last_sample_ : first_sent_;
  last_sample_ = now;
  const uint64_t sent = std::exchange(sent_since_, 0);
  const uint64_t before = std::exchange(buffered_, buffered);
  const uint64_t bytes = sent + before > buffered ? sent + before - buffered : 0;
  first_sent_.reset();
  // Nothing handed over while bytes of ours waited in the buffer is a sender
  // held by the channel, not an idle one: what left the buffer is what the
  // path took, and a queue it shows still cuts (a full buffer on a slow path
  // would otherwise keep the queue full to the end without another sample).
  const bool busy = sent > 0 || before > 0;
  const bool first = !std::exchange(active_, busy);
  if (!busy || !since || now <= *since) return Decision::Idle;

  // A long gap between samples counts as two seconds: growth stays gradual
  // when the samples stall.
  const double dt = std::min(secs(now - *since), 2.0);
  const double went_out = static_cast<double>(bytes) / std::max(secs(now - *since), 0.001);
  const double delay = rtt_ms - *base_rtt_ms();
  if (delay > kTargetMs) {
    if (last_cut_ && now - *last_cut_ < kCutHold) return Decision::Hold;
    last_cut_ = now;
    starting_ = false;
    const double from = rate_ ? std::min(*rate_, went_out) : went_out;
    rate_ = std::max(kMinRate, from * (delay > kHeavyTargets * kTargetMs ? kHeavyCut : kCut));
    step_ = std::max(kMinStep, from * kStepShare);
    // Nothing more goes for as long as the queue seen takes the path to send:
    // at the cut rate it would drain slowly while the picture waits behind it.
    next_send_ = now + from_secs(delay / 1000);
    return Decision::Cut;
  }
  if (!rate_) return Decision::Free;
  // The first sample of a transfer covers time before it began: what went
  // out then says nothing of whether the limit binds.
  if (!(starting_ && first) && *rate_ > kLiftAbove * went_out && delay <= kTargetMs / 2) {
    starting_ = false;
    rate_.reset();
    next_send_.reset();
    return Decision::Lift;
  }
  if (starting_) {
    if (delay <= kRampMs) {
      *rate_ *= *base_rtt_ms() <= kNearMs ? kNearRamp : 2;
      return Decision::Ramp;
    }
    // A queue begins: from here the limit grows additively.
    starting_ = false;
    step_ = std::max(kMinStep, *rate_ * kStepShare);
  }
  *rate_ += step_ * (1 - delay / kTargetMs) * dt;
  return Decision::Grow;
}

Clock::duration FilePace::wait_before(Clock::time_point now, uint64_t bytes) {
  if (!rate_) {
    next_send_.reset();
    return Clock::duration::zero();
  }
  const auto at = std::max(next_send_.value_or(now - kBurst), now - kBurst);
  next_send_ = at + from_secs(static_cast<double>(bytes) / *rate_);
  return at > now ? at - now : Clock::duration::zero();
}

size_t FilePace::piece(size_t largest) const {
  if (!rate_) return largest;
  const auto burst = static_cast<size_t>(*rate_ * secs(kBurst));
  return std::clamp(burst, std::min(kMinPiece, largest), largest);
}

}  // namespace vxr::core::pace
