// Waiting with a limit on the session's strand. Work whose answer may never
// come (an answer step that never completes, a statistics request that
// hangs, a clipboard held by a busy GUI thread) runs as a task of its own;
// the session waits for it only until a deadline on its clock and then goes
// on without the result, so no single request can stop the session loop
// from taking its commands, Close included. Internal to the session module.
#pragma once

#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/task.h"
#include "runtime/waker.h"

#include <optional>
#include <utility>

namespace vxr::core::session {

namespace detail {
template <class T>
runtime::Task<void> deliver(runtime::Task<T> work, runtime::Sender<T> out) {
  out.send(co_await std::move(work));
}
}  // namespace detail

// `work`'s result when it ends before `deadline` on `clock`; none when it did
// not (it then runs on by itself and its result is dropped) or ended without
// one. `work` must own what it uses, since it may outlive the caller.
template <class T>
runtime::Task<std::optional<T>> within(runtime::Executor strand, const runtime::Clock& clock,
                                      runtime::Clock::time_point deadline, runtime::Task<T> work) {
  auto [tx, rx] = runtime::make_queue<T>();
  auto waker = runtime::make_waker(strand);
  rx.attach(waker);
  runtime::spawn(strand, detail::deliver(std::move(work), std::move(tx)), "session-bounded");
  for (;;) {
    if (auto got = rx.try_recv()) co_return got;
    if (rx.finished() || clock.now() >= deadline) co_return std::nullopt;
    co_await waker->wait_until(clock, deadline);
  }
}

}  // namespace vxr::core::session
