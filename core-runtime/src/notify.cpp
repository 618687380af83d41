#include "vantrel/runtime/notify.hpp"

#include "vantrel/runtime/detail/deferred.hpp"

namespace vantrel::rt {

using detail::Deferred;
using detail::ValueOp;
using detail::WaitOp;

// The op's value says how it was woken: true by notify_one (a wake-up to pass on when the
// waiter was aborted), false by notify_all.

void Notify::notify_one() {
  Deferred d;
  std::lock_guard lk(mutex);
  if (WaitOp* op = waiters.pop_front()) {
    detail::complete<bool>(d, op, true);
  } else {
    stored_ = true;
  }
}

void Notify::notify_all() {
  Deferred d;
  std::lock_guard lk(mutex);
  while (WaitOp* op = waiters.pop_front()) detail::complete<bool>(d, op, false);
}

bool Notify::arm(WaitOp& op) {
  if (stored_) {
    stored_ = false;
    static_cast<ValueOp<bool>&>(op).value.emplace(true);
    return false;
  }
  waiters.push_back(&op);
  return true;
}

awaitable<void> Notify::notified() {
  auto* f = co_await detail::current_fiber();
  detail::throw_if_cancelled(f);
  auto r = co_await detail::suspend<bool>(*this, [this](WaitOp& op) { return arm(op); });
  if (!r) throw TaskAborted{};
  if (f && f->is_cancelled()) {
    if (*r) notify_one();
    throw TaskAborted{};
  }
}

void Notify::notified_blocking() {
  detail::wait_blocking<bool>(*this, [this](WaitOp& op) { return arm(op); });
}

}  // namespace vantrel::rt
