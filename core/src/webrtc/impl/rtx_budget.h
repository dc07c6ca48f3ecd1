// The bytes that retransmissions may take: a share of the planned send rate,
// saved up for a quarter second at most. A viewer behind a full queue asks
// again and again for what it misses, and every answer joins the same queue;
// unbounded, the answers outgrow the video they repair many times over.
//
// Thread contract: set_rate from the session's strand, take from the
// retransmitter's streaming thread; both lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vxr::core::webrtc::impl {

class RetransmitBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kShare = 0.15;
  static constexpr double kDepthSecs = 0.25;
  // Two full packets, so that one retransmission always fits a small budget.
  static constexpr double kMinDepthBytes = 2 * 1300;

  // The send rate in bits per second; 0 (the start) leaves retransmissions unbounded.
  void set_rate(uint32_t bits_per_second);
  // Whether a retransmission of `bytes` may go at `now`; when it may, it
  // takes its bytes from the budget.
  bool take(Clock::time_point now, size_t bytes);

 private:
  std::mutex mutex_;
  double bytes_per_sec_ = 0;
  double tokens_ = 0;
  std::optional<Clock::time_point> last_;
};

}  // namespace vxr::core::webrtc::impl
