// The asynchronous runtime's vocabulary: Boost.Asio with C++20 coroutines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vxr::core {
namespace asio = boost::asio;
}  // namespace vxr::core

namespace vxr::core::runtime {
// Lazy: calling a function that returns a Task runs none of its body until the Task is awaited or
// spawned.
template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
// Awaiting with this token turns an operation's error code into a thrown exception.
constexpr auto use_awaitable = asio::use_awaitable;
// Yields the error code as a tuple element instead of throwing.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace vxr::core::runtime
