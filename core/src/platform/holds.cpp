/*
 * Counts holders per key and runs the taking and giving work for them. Each public method first
 * waits in `turn`, then may run its work through `outside`, which drops the mutex but keeps
 * `busy_` set, so other callers wait for any key.
 */
#include "platform/holds.h"

#include <algorithm>

namespace vxr::core::platform {

std::unique_lock<std::mutex> Holds::turn() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !busy_; });
  return lock;
}

template <class F>
auto Holds::outside(std::unique_lock<std::mutex>& lock, F&& work) {
  // Set before unlocking, so no one slips in between. The work must not call back into the same
  // object: it would wait for itself forever.
  busy_ = true;
  lock.unlock();
  // Marked idle again also when the work throws.
  struct Done {
    Holds* self;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      // Takes the lock back before the caller goes on to edit counts_.
      lock.lock();
      self->busy_ = false;
      self->idle_.notify_all();
    }
  } done{this, lock};
  return work();
}

// The pointer is valid only until counts_ grows or shrinks; use it under the lock.
uint32_t* Holds::count(uint32_t key) {
  auto it = std::find_if(counts_.begin(), counts_.end(),
                         [key](const auto& e) { return e.first == key; });
  return it == counts_.end() ? nullptr : &it->second;
}

std::expected<void, std::string> Holds::join(uint32_t key, const Work& take) {
  auto lock = turn();
  if (auto* n = count(key)) {
    ++*n;
    return {};
  }
  auto taken = outside(lock, take);
  // Counted only after success, so a failed take leaves the next caller to try again.
  if (taken) counts_.emplace_back(key, 1);
  return taken;
}

std::expected<void, std::string> Holds::change(uint32_t key, const Work& work, bool join) {
  auto lock = turn();
  auto changed = outside(lock, work);
  if (changed && join) {
    if (auto* n = count(key)) {
      ++*n;
    } else {
      counts_.emplace_back(key, 1);
    }
  }
  return changed;
}

bool Holds::leave(uint32_t key, const std::function<void()>& give) {
  auto lock = turn();
  auto* n = count(key);
  if (!n) return false;
  // With two holds, the first leave goes from 2 to 1 and stops here; the second goes on to `give`.
  if (--*n > 0) return false;
  std::erase_if(counts_, [key](const auto& e) { return e.first == key; });
  outside(lock, give);
  return true;
}

}  // namespace vxr::core::platform
