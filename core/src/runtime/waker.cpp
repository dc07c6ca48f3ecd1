#include "runtime/waker.h"

#include <boost/asio/dispatch.hpp>

namespace vxr::core::runtime {

Waker::Waker(Executor ex) : ex_(ex), timers_(asio::make_strand(ex)) {}

void Waker::notify() {
  std::optional<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) {
      pending_ = true;
      return;
    }
    woken.swap(waiter_);
  }
  if (woken->timer) {
    asio::post(timers_, [timer = woken->timer] { timer->cancel(); });
  }
  deliver(std::move(woken->handler), woken->handler_ex, true);
}

void Waker::start(Handler handler, Executor handler_ex, std::optional<Clock::duration> limit) {
  // Once the waiter is set below, a notify on another thread may resume the
  // waiting coroutine, which may then drop the last other reference to this
  // waker before the timer is armed here: hold one until this returns.
  const auto self = shared_from_this();
  std::unique_lock lock(mutex_);
  if (pending_) {
    pending_ = false;
    lock.unlock();
    deliver(std::move(handler), handler_ex, true);
    return;
  }
  const uint64_t id = ++next_id_;
  std::shared_ptr<asio::steady_timer> timer;
  if (limit) timer = std::make_shared<asio::steady_timer>(timers_, *limit);
  waiter_.emplace(Waiter{id, std::move(handler), std::move(handler_ex), timer});
  lock.unlock();
  if (timer) {
    asio::dispatch(timers_, [self, timer, id] {
      timer->async_wait([self, timer, id](boost::system::error_code) { self->finish(id); });
    });
  }
}

void Waker::finish(uint64_t id) {
  std::optional<Waiter> expired;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_ || waiter_->id != id) return;  // already notified
    expired.swap(waiter_);
  }
  deliver(std::move(expired->handler), expired->handler_ex, false);
}

void Waker::deliver(Handler handler, const Executor& handler_ex, bool notified) {
  // The waiting coroutine must resume on its own executor, never on the
  // notifying thread.
  asio::post(handler_ex, [h = std::move(handler), notified]() mutable { std::move(h)(notified); });
}

Task<bool> Waker::wait_for(std::optional<Clock::duration> limit) {
  return asio::async_initiate<decltype(use_awaitable), void(bool)>(
      [self = shared_from_this(), limit](auto handler) {
        Executor handler_ex = asio::get_associated_executor(handler, self->ex_);
        self->start(Handler(std::move(handler)), std::move(handler_ex), limit);
      },
      use_awaitable);
}

Task<void> Waker::wait() { co_await wait_for(std::nullopt); }

Task<bool> Waker::wait_until(const Clock& clock, Clock::time_point deadline) {
  for (auto now = clock.now(); now < deadline; now = clock.now()) {
    if (co_await wait_for(clock.real_delay(deadline - now))) co_return true;
  }
  co_return false;
}

}  // namespace vxr::core::runtime
