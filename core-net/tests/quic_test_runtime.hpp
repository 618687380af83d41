#pragma once
// A multi-threaded Asio runtime for one transport test, and the CI switch of tests that need
// outside programs or root.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::net::quic::test {

namespace asio = boost::asio;

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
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

}  // namespace vantrel::net::quic::test
