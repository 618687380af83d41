/*
 * Hands out permits in arrival order: a request is served at once if nobody waits and enough are
 * free, otherwise its op queues with the amount wanted. Returned permits and a cancelled front
 * waiter both lead to grant_locked, which serves the queue from the front.
 */
#include "vantrel/runtime/sync.hpp"

namespace vantrel::rt {

using detail::Deferred;
using detail::ValueOp;
using detail::WaitOp;

// Called with mutex held. Stops at the first waiter that does not fit, so small requests cannot
// starve a large one: with 3 permits and waiters for 2, 4 and 1, just the first is served.
void Semaphore::grant_locked(Deferred& d) {
  while (WaitOp* op = waiters_.front()) {
    if (op->amount > permits_) break;
    waiters_.erase(op);
    permits_ -= op->amount;
    detail::complete<detail::Unit>(d, op, detail::Unit{});
  }
}

bool Semaphore::cancel_waiter(WaitOp* op) {
  Deferred d;
  std::lock_guard lk(mutex);
  if (!op->linked) return false;
  bool was_front = waiters_.front() == op;
  waiters_.erase(op);
  if (was_front) grant_locked(d);  // the ones behind it may fit now
  return true;
}

bool Semaphore::arm(WaitOp& op, Deferred& d, std::size_t n) {
  (void)d;
  if (waiters_.empty() && permits_ >= n) {
    permits_ -= n;
    static_cast<ValueOp<detail::Unit>&>(op).value.emplace();
    return false;
  }
  op.amount = n;
  waiters_.push_back(&op);
  return true;
}

awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) {
  auto* f = co_await detail::current_fiber();
  detail::throw_if_cancelled(f);
  {
    std::lock_guard lk(mutex);
    if (waiters_.empty() && permits_ >= n) {
      permits_ -= n;
      co_return SemaphorePermit(this, n);
    }
  }
  // arm repeats the check, as permits may have come or gone since the lock above was released.
  auto r = co_await detail::suspend<detail::Unit>(
      *this, [this, n](WaitOp& op, Deferred& d) { return arm(op, d, n); });
  if (!r) throw TaskAborted{};
  co_return SemaphorePermit(this, n);
}

SemaphorePermit Semaphore::acquire_blocking(std::size_t n) {
  detail::wait_blocking<detail::Unit>(*this, [this, n](WaitOp& op, Deferred& d) { return arm(op, d, n); });
  return SemaphorePermit(this, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(mutex);
  if (waiters_.empty() && permits_ >= n) {
    permits_ -= n;
    return SemaphorePermit(this, n);
  }
  return std::nullopt;
}

void Semaphore::add_permits(std::size_t n) {
  // Declared before the lock, so the granted waiters are finished after its release.
  Deferred d;
  std::lock_guard lk(mutex);
  permits_ += n;
  grant_locked(d);
}

std::size_t Semaphore::available() {
  std::lock_guard lk(mutex);
  return permits_;
}

}  // namespace vantrel::rt
