// The pool for blocking work (pasteboard pictures, files, display modes,
// diagnostics, password hashing): `run_blocking` moves a call onto a pool
// thread and resumes the awaiting coroutine on its own executor.
#pragma once

#include "runtime/asio.h"

#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace vxr::core::runtime {

using BlockingPool = asio::thread_pool;

namespace detail {

template <class R>
struct Blocking {
  using type = std::expected<R, std::string>;
};
template <class T>
struct Blocking<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
};

// Logs the exception a blocking call let escape and returns its text.
std::string blocking_failure(std::exception_ptr e);

template <class F>
Task<typename Blocking<std::invoke_result_t<F&>>::type> call_on_pool(F f) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr escaped;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return std::expected<void, std::string>{};
    } else {
      co_return f();
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  co_return std::unexpected(blocking_failure(escaped));
}

}  // namespace detail

// The result of `f()` as an expected: `f`'s own expected<T, std::string> as
// it is, any other result (void too) wrapped. Failures are values; an
// exception that escapes `f` is a bug, logged here and returned as the error
// with its text, so callers handle one kind of failure and never catch.
template <class F>
Task<typename detail::Blocking<std::invoke_result_t<F&>>::type> run_blocking(BlockingPool& pool, F f) {
  co_return co_await asio::co_spawn(pool.get_executor(), detail::call_on_pool(std::move(f)), use_awaitable);
}

}  // namespace vxr::core::runtime
