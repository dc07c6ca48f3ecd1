// Polls a condition that another thread makes true, for tests that watch a
// running task from outside. The default limit is generous: it is only
// reached when the condition never holds, so a loaded machine costs time,
// not a failure.
#pragma once

#include "runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace vxr::test {

// True as soon as `pred` holds; false when it still fails after `limit`.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// On a manual clock, "nothing more happens" is checked without a pause: these
// hold once a task has done all that was due and waits on the clock again.

// True once a task waits on `clock` for `deadline`.
inline bool waits_until(const core::runtime::ManualClock& clock,
                        core::runtime::Clock::time_point deadline) {
  return eventually([&] { return clock.awaited(deadline); });
}

// True once the tasks waiting on `clock` have polled it `n` more times.
inline bool settled(const core::runtime::ManualClock& clock, uint64_t n = 20) {
  const uint64_t target = clock.polls() + n;
  return eventually([&] { return clock.polls() >= target; });
}

}  // namespace vxr::test
