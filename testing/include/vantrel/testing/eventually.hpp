#pragma once
// Polls a condition that another thread makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace vantrel::testing {

// Waits until `cond` holds, checking every millisecond; false after `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vantrel::testing
