// The pool for blocking work (pasteboard pictures, files, display modes,
// diagnostics, password hashing): `run_blocking` moves a call onto a pool
// thread and resumes the awaiting coroutine on its own executor.
#pragma once

#include "runtime/asio.h"

#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

namespace vxr::core::runtime {

using BlockingPool = asio::thread_pool;

namespace detail {
template <class F>
Task<std::invoke_result_t<F&>> call_on_pool(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}
}  // namespace detail

// `f` must not throw (failures are values); an exception is a bug and
// reaches the awaiting coroutine.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  co_return co_await asio::co_spawn(pool.get_executor(), detail::call_on_pool(std::move(f)),
                                    use_awaitable);
}

}  // namespace vxr::core::runtime
