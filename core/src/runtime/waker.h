// An auto-reset event for one waiting coroutine: `notify` from any thread
// wakes the waiter, or the next wait when nobody waits yet. Several
// notifications before a wait collapse into one. Queues, stop cells and
// tickers notify a Waker so that one task can wait on all of them at once.
//
// A wait is not cancellable through Asio cancellation; tasks end through
// their stop cells and queues instead. Always owned by a shared_ptr
// (make_waker), because a pending timer keeps it alive.
#pragma once

#include "runtime/asio.h"
#include "runtime/clock.h"

#include <boost/asio/any_completion_handler.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vxr::core::runtime {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(Executor ex);
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void notify();

  Task<void> wait();
  // true when notified, false when `deadline` on `clock` came first.
  Task<bool> wait_until(const Clock& clock, Clock::time_point deadline);

 private:
  using Handler = asio::any_completion_handler<void(bool)>;
  struct Waiter {
    uint64_t id;
    Handler handler;
    Executor handler_ex;
    std::shared_ptr<asio::steady_timer> timer;
  };

  Task<bool> wait_for(std::optional<Clock::duration> limit);
  void start(Handler handler, Executor handler_ex, std::optional<Clock::duration> limit);
  void finish(uint64_t id);
  static void deliver(Handler handler, const Executor& handler_ex, bool notified);

  Executor ex_;
  asio::strand<Executor> timers_;  // every timer operation runs here
  std::mutex mutex_;
  bool pending_ = false;
  uint64_t next_id_ = 0;
  std::optional<Waiter> waiter_;
};

using WakerPtr = std::shared_ptr<Waker>;

inline WakerPtr make_waker(Executor ex) { return std::make_shared<Waker>(std::move(ex)); }

}  // namespace vxr::core::runtime
