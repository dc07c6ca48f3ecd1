// The holder of one thing made ahead on the pool for blocking work, shared
// by the encoder made ahead and the capture readied ahead. Private to
// core/src/video.
#pragma once

#include "runtime/asio.h"
#include "runtime/pool.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vxr::core::pump::impl {

// One thing made on the pool for blocking work and taken once: a taker waits
// while it is being made, and gives up one still queued (the caller makes
// its own, sooner). Shared by the making task and its owner.
template <class T>
struct MadeAhead {
  std::mutex mutex;
  std::condition_variable done;
  enum class Stage { Queued, Making, Made, Abandoned } stage = Stage::Queued;
  std::optional<T> result;

  template <class Make>
  static void post(runtime::BlockingPool& pool, std::shared_ptr<MadeAhead> self, Make make) {
    asio::post(pool, [self = std::move(self), make = std::move(make)]() mutable {
      {
        std::lock_guard lock(self->mutex);
        if (self->stage == Stage::Abandoned) return;
        self->stage = Stage::Making;
      }
      T made = make();
      {
        std::lock_guard lock(self->mutex);
        self->result = std::move(made);
        self->stage = Stage::Made;
      }
      self->done.notify_all();
    });
  }

  void abandon_queued() {
    std::lock_guard lock(mutex);
    if (stage == Stage::Queued) stage = Stage::Abandoned;
  }

  std::optional<T> take() {
    std::unique_lock lock(mutex);
    if (stage == Stage::Queued) stage = Stage::Abandoned;
    done.wait(lock, [&] { return stage != Stage::Making; });
    return std::exchange(result, std::nullopt);
  }
};

}  // namespace vxr::core::pump::impl
