#pragma once
// Helpers shared by the runtime's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::rt::testing {

// Runs `op` to completion on `rt` from the test's thread.
template <class T>
T run(Runtime& rt, awaitable<T> op) {
  return block_on(rt.handle(), std::move(op));
}

// Waits until `cond` holds, failing the test after `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Sets a flag when destroyed: shows that a frame's cleanup ran.
struct DropProbe {
  std::atomic<bool>* dropped;
  explicit DropProbe(std::atomic<bool>* d) : dropped(d) {}
  DropProbe(const DropProbe&) = delete;
  ~DropProbe() { dropped->store(true); }
};

}  // namespace vantrel::rt::testing
