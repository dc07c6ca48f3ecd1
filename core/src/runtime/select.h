// Fair waiting on several sources. A task gives all its sources one Waker,
// then loops: `poll_fair` tries each source once, starting at a random one,
// and handles the first that has something; when none has, the task waits on
// the Waker (with its next deadline). No source can starve another.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <random>

namespace vxr::core::runtime {

// A source's try-function: handles one ready item and returns true, or
// returns false when the source has nothing now.
using TrySource = std::function<bool()>;

class FairPoller {
 public:
  FairPoller();
  explicit FairPoller(unsigned seed);

  // Index of the source that was handled, or -1 when none was ready.
  int poll(std::initializer_list<TrySource> sources);

 private:
  std::minstd_rand rng_;
};

}  // namespace vxr::core::runtime
