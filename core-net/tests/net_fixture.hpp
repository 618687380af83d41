#pragma once
// The runtime the network tests run their calls on, shared by every test of the executable as
// one runtime serves a whole session.

#include <chrono>
#include <thread>

#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::net::test {

inline rt::Runtime& test_runtime() {
  static rt::Runtime runtime(rt::workers(2));
  return runtime;
}

template <class T>
T run(rt::awaitable<T> op) {
  return rt::block_on(test_runtime().handle(), std::move(op));
}

// Waits for a condition with a deadline instead of sleeping a fixed time.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return condition();
}

}  // namespace vantrel::net::test
