#pragma once
// A multi-threaded Asio runtime for one transport test, and the CI switch of tests that need
// outside programs or root.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/net/quic_transport.hpp"

namespace vantrel::net::quic::test {

namespace asio = boost::asio;

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A coroutine started now and awaited later, without blocking a thread of the runtime.
template <class T>
struct Later {
  std::shared_ptr<detail::WatchState<bool>> done;
  std::shared_ptr<std::optional<T>> value;
  asio::awaitable<T> wait() {
    co_await Watch<bool>(done).changed(false);
    co_return std::move(**value);
  }
};
template <class T>
Later<T> later(asio::any_io_executor ex, asio::awaitable<T> a) {
  Later<T> t{std::make_shared<detail::WatchState<bool>>(asio::make_strand(ex), false),
             std::make_shared<std::optional<T>>()};
  asio::co_spawn(ex, std::move(a), [t](std::exception_ptr, T v) {
    *t.value = std::move(v);
    t.done->set(true);
  });
  return t;
}

class Runtime {
 public:
  explicit Runtime(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  // Runs a coroutine to its end; a test that hangs past `limit` is aborted.
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Sends `size` bytes on a new stream of `c` and reads them on the next stream `s` accepts.
inline asio::awaitable<bool> transfer(Connection c, Connection s, std::size_t size) {
  auto out = co_await c.open_bi();
  if (!out) co_return false;
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  if (!co_await out->send.write_all(data) || !out->send.finish()) co_return false;
  auto in = co_await s.accept_bi(Clock::now() + std::chrono::seconds(30));
  if (!in) co_return false;
  Bytes got, buf(65536);
  for (;;) {
    auto n = co_await in->recv.read(buf, Clock::now() + std::chrono::seconds(30));
    if (!n) co_return false;
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got == data;
}

// Waits until the path watch of `c` reports `kind` (or `limit` passes); the last value seen.
inline asio::awaitable<SelectedPath> path_becomes(Connection c, PathKind kind,
                                                  Clock::duration limit) {
  auto w = c.path_watch();
  auto now = w.get();
  const auto until = Clock::now() + limit;
  while (now.kind != kind) {
    auto next = co_await w.changed(now, until);
    if (!next) break;
    now = *next;
  }
  co_return now;
}

// Waits (up to 10 s) until the first relay of `e` is Connected; its status then.
inline asio::awaitable<RelayStatus> relay_connected(Endpoint e) {
  auto w = e.home_relays();
  auto now = w.get();
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!now.empty() && now.front().status != RelayStatus::Connected) {
    auto next = co_await w.changed(now, until);
    if (!next) break;
    now = *next;
  }
  co_return now.empty() ? RelayStatus::Failed : now.front().status;
}

}  // namespace vantrel::net::quic::test
