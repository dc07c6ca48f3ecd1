// Waiting for a one-shot reply with a deadline on the job's clock.
#pragma once

#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/waker.h"

#include <optional>

namespace vxr::app::updater::detail {

// What came of a bounded wait for a one-shot reply.
template <class T>
struct Waited {
  bool timed_out = false;
  std::optional<T> value;  // none with !timed_out: the sender went away unanswered
};

template <class T>
core::runtime::Task<Waited<T>> wait_until(core::runtime::ReplyWait<T>& rx, const core::runtime::Clock& clock,
                                          core::runtime::Clock::time_point deadline) {
  auto waker = core::runtime::make_waker(co_await boost::asio::this_coro::executor);
  rx.attach(waker);
  if (auto v = rx.try_get()) co_return Waited<T>{false, std::move(v)};
  // A one-shot wakes its waker only for the answer or for its sender's end.
  const bool woken = co_await waker->wait_until(clock, deadline);
  auto v = rx.try_get();
  co_return Waited<T>{!woken && !v, std::move(v)};
}

}  // namespace vxr::app::updater::detail
