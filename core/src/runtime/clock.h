// Injectable time: every timer and deadline of the runtime's long-lived tasks
// is measured on a Clock, so tests can run behaviours of tens of seconds in a
// fraction of a second while the constants in the code stay the real ones.
//
// Thread contract: all methods are safe from any thread.
#pragma once

#include "runtime/asio.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace vxr::core::runtime {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time of this clock.
  virtual time_point now() const = 0;
  // Wall-clock milliseconds since 1970 of this clock; 0 when the clock reads earlier.
  virtual int64_t unix_millis() const = 0;
  // How long to really wait so that at most `d` of this clock's time passes.
  virtual duration real_delay(duration d) const = 0;

  int64_t unix_secs() const { return unix_millis() / 1000; }
};

// The real clocks of the machine.
std::shared_ptr<const Clock> system_clock();

// Runs `factor` times faster than real time from the moment it is made
// (monotonic and wall clock alike). factor 100 turns 60 s into 0.6 s.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);
  time_point now() const override;
  int64_t unix_millis() const override;
  duration real_delay(duration d) const override;

 private:
  duration scaled_elapsed() const;
  double factor_;
  std::chrono::steady_clock::time_point origin_;
  int64_t wall_origin_ms_;
};

// Moves only when told to; sleepers poll it every millisecond of real time.
// It keeps what the polls asked for, so a test can tell that a task is back
// to waiting (it did all that was due) before it moves the clock on.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_millis = 1'700'000'000'000);
  time_point now() const override;
  int64_t unix_millis() const override;
  duration real_delay(duration d) const override;
  void advance(duration d);
  // How often a sleeper has asked how long to wait, since the clock was made.
  uint64_t polls() const { return polls_.load(std::memory_order_acquire); }
  // Whether a sleeper has asked how long to wait for `deadline` since the
  // clock last moved.
  bool awaited(time_point deadline) const;

 private:
  std::chrono::steady_clock::time_point origin_;
  int64_t wall_origin_ms_;
  std::atomic<int64_t> offset_ns_{0};
  mutable std::atomic<uint64_t> polls_{0};
  mutable std::mutex mutex_;
  mutable std::set<int64_t> awaited_;  // deadlines polled for, as offsets from origin_
};

// Seconds (fractional) from `since` to `now`; 0 when `since` lies in the future.
double elapsed_secs(Clock::time_point since, Clock::time_point now);

// Suspends the calling coroutine until `clock` reaches `deadline` (or passes
// `d`). Cancellation of the awaiting coroutine ends the wait with an exception,
// as any Asio operation does.
Task<void> sleep_until(const Clock& clock, Clock::time_point deadline);
Task<void> sleep_for(const Clock& clock, Clock::duration d);

}  // namespace vxr::core::runtime
