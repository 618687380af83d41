#pragma once
// Runs CPU-bound work off the I/O threads and resumes the caller on its own executor.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace vantrel::net::detail {

boost::asio::thread_pool& blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  // Built outside the co_await expression: g++ 12 mishandles class temporaries inside one.
  auto work = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  auto task = boost::asio::co_spawn(blocking_pool(), std::move(work), boost::asio::use_awaitable);
  co_return co_await std::move(task);
}

}  // namespace vantrel::net::detail
