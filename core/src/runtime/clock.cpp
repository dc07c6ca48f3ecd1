/*
 * Implements the real, scaled and manual clocks and the coroutine sleeps that run on them. A sleep
 * asks its clock for the time left, has real_delay turn that into a real timer wait, then reads
 * the clock again until the deadline is reached. The scaled and manual clocks both add an offset
 * to origins fixed at construction, so their monotonic and wall times advance together.
 */
#include "runtime/clock.h"

#include <algorithm>

namespace vxr::core::runtime {
namespace {

int64_t wall_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::max<int64_t>(ms, 0);
}

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  int64_t unix_millis() const override { return wall_now_ms(); }
  duration real_delay(duration d) const override { return d; }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// A factor that is zero, negative or NaN fails the comparison and becomes 1.0, which also keeps
// real_delay from dividing by zero.
ScaledClock::ScaledClock(double factor)
    : factor_(factor > 0 ? factor : 1.0),
      origin_(std::chrono::steady_clock::now()),
      wall_origin_ms_(wall_now_ms()) {}

// With factor 100, 10 ms of real time count as 1 s.
ScaledClock::duration ScaledClock::scaled_elapsed() const {
  auto real = std::chrono::steady_clock::now() - origin_;
  return duration(static_cast<int64_t>(static_cast<double>(real.count()) * factor_));
}

Clock::time_point ScaledClock::now() const { return origin_ + scaled_elapsed(); }

int64_t ScaledClock::unix_millis() const {
  return wall_origin_ms_ +
         std::chrono::duration_cast<std::chrono::milliseconds>(scaled_elapsed()).count();
}

Clock::duration ScaledClock::real_delay(duration d) const {
  // Round up so a sleeper never wakes before its deadline on this clock.
  auto ns = static_cast<double>(d.count()) / factor_;
  // For 60 s at factor 100 this gives 600,000,001 ns; the cast drops fractions, so the extra
  // nanosecond does the rounding up.
  return duration(static_cast<int64_t>(ns) + 1);
}

ManualClock::ManualClock(int64_t unix_millis)
    : origin_(std::chrono::steady_clock::now()), wall_origin_ms_(unix_millis) {}

Clock::time_point ManualClock::now() const {
  return origin_ + duration(offset_ns_.load(std::memory_order_acquire));
}

int64_t ManualClock::unix_millis() const {
  return wall_origin_ms_ + offset_ns_.load(std::memory_order_acquire) / 1'000'000;
}

Clock::duration ManualClock::real_delay(duration d) const {
  {
    std::lock_guard lock(mutex_);
    // Stored as an offset from origin_, the same form awaited() looks up.
    awaited_.insert(offset_ns_.load(std::memory_order_acquire) + d.count());
  }
  // Counted after the insert, so a test that sees the count rise finds the deadline already
  // recorded.
  polls_.fetch_add(1, std::memory_order_acq_rel);
  return std::min<duration>(d, std::chrono::milliseconds(1));
}

void ManualClock::advance(duration d) {
  // Clearing and moving under one lock keeps a deadline recorded before the move from surviving
  // it.
  std::lock_guard lock(mutex_);
  awaited_.clear();
  offset_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
}

bool ManualClock::awaited(time_point deadline) const {
  std::lock_guard lock(mutex_);
  return awaited_.contains((deadline - origin_).count());
}

double elapsed_secs(Clock::time_point since, Clock::time_point now) {
  if (now <= since) return 0.0;
  return std::chrono::duration<double>(now - since).count();
}

Task<void> sleep_until(const Clock& clock, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A timer expiry alone does not end the sleep: a ManualClock returns at most 1 ms per round, so
  // the loop repeats until its time is moved. A deadline already reached skips the timer.
  for (auto now = clock.now(); now < deadline; now = clock.now()) {
    timer.expires_after(clock.real_delay(deadline - now));
    co_await timer.async_wait(use_awaitable);
  }
}

Task<void> sleep_for(const Clock& clock, Clock::duration d) {
  co_await sleep_until(clock, clock.now() + d);
}

}  // namespace vxr::core::runtime
