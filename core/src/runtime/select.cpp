/*
 * Picks a random starting index and tries the sources in ring order until one handles an item, so
 * exactly one item is handled per call at most.
 */
#include "runtime/select.h"

namespace vxr::core::runtime {

FairPoller::FairPoller() : rng_(std::random_device{}()) {}
FairPoller::FairPoller(unsigned seed) : rng_(seed) {}

int FairPoller::poll(std::initializer_list<TrySource> sources) {
  const size_t n = sources.size();
  if (n == 0) return -1;
  const size_t start = std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  for (size_t k = 0; k < n; ++k) {
    // Wraps past the end: with n = 3 and start = 2 the sources are tried as 2, 0, 1.
    size_t i = (start + k) % n;
    if ((*(sources.begin() + i))()) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vxr::core::runtime
