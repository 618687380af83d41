#pragma once
// Waits of plain threads on the runtime's primitives.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "vantrel/runtime/detail/core.hpp"

namespace vantrel::rt::detail {

// A wait by a plain thread (not a task): the op lives on the waiting thread's stack.
template <class R>
struct BlockingOp final : ValueOp<R> {
  void resume() override {
    std::lock_guard lk(m);
    done = true;
    cv.notify_one();
  }
  void wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// Runs `arm` for a plain thread and blocks until the owner completes the op.
template <class R, class Arm>
R wait_blocking(WaitOwner& owner, Arm arm) {
  BlockingOp<R> op;
  start_wait(owner, &op, arm);
  op.wait();
  return std::move(*op.value);
}

}  // namespace vantrel::rt::detail
