/*
 * A token bucket under one mutex: set_rate sizes it, take refills it for the time passed and then
 * spends or refuses.
 */
#include "webrtc/impl/rtx_budget.h"

#include <algorithm>

namespace vxr::core::webrtc::impl {

void RetransmitBudget::set_rate(uint32_t bits_per_second) {
  std::lock_guard lock(mutex_);
  const bool first = bytes_per_sec_ == 0;
  bytes_per_sec_ = double(bits_per_second) / 8 * kShare;
  // At 8,000,000 bit/s this refills 150,000 bytes per second and holds 37,500. A later change
  // keeps the saved bytes, cut to the new depth.
  const double depth = std::max(bytes_per_sec_ * kDepthSecs, kMinDepthBytes);
  tokens_ = first ? depth : std::min(tokens_, depth);
}

bool RetransmitBudget::take(Clock::time_point now, size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes_per_sec_ == 0) return true;
  const double depth = std::max(bytes_per_sec_ * kDepthSecs, kMinDepthBytes);
  if (last_ && now > *last_) tokens_ = std::min(depth, tokens_ + std::chrono::duration<double>(now - *last_).count() * bytes_per_sec_);
  if (!last_ || now > *last_) last_ = now;
  if (tokens_ < double(bytes)) return false;
  tokens_ -= double(bytes);
  return true;
}

}  // namespace vxr::core::webrtc::impl
