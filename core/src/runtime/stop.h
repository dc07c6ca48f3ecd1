// A stop cell: a shared flag that one side sets and a task watches. Setting
// it wakes every attached waker.
#pragma once

#include "runtime/waker.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vxr::core::runtime {

class StopCell {
 public:
  void set() {
    stopped_.store(true, std::memory_order_release);
    std::vector<std::weak_ptr<Waker>> wakers;
    {
      std::lock_guard lock(mutex_);
      wakers = wakers_;
    }
    for (auto& w : wakers) {
      if (auto waker = w.lock()) waker->notify();
    }
  }

  bool is_set() const { return stopped_.load(std::memory_order_acquire); }

  void attach(const WakerPtr& waker) {
    {
      std::lock_guard lock(mutex_);
      // A long-lived cell sees many short waits: forget the ended ones.
      std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
      wakers_.push_back(waker);
    }
    if (is_set()) waker->notify();
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waker>> wakers_;
};

using StopCellPtr = std::shared_ptr<StopCell>;

}  // namespace vxr::core::runtime
