/*
 * Both ends share one mutex-guarded state through a shared_ptr, and the channel is settled once a
 * value is stored or the sender is marked gone. Sending, or dropping the sender, settles it under
 * the mutex and completes the queued waiters; a receiver is queued only while the channel is
 * unsettled. The wake-up carries no value: the receiver takes that from the state afterwards,
 * under the lock.
 */
#pragma once
// A one-shot channel: one value from one sender to one receiver.

#include <expected>
#include <memory>
#include <optional>

#include "vantrel/runtime/detail/core.hpp"
#include "vantrel/runtime/detail/deferred.hpp"

namespace vantrel::rt {

// The sender went away without sending.
struct Closed {};

namespace detail {
template <class T>
struct OneshotState final : ListOwner {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool ready() const { return value.has_value() || sender_gone; }
  bool arm(WaitOp& op) {
    if (ready()) {
      static_cast<ValueOp<Unit>&>(op).value.emplace();
      return false;
    }
    waiters.push_back(&op);
    return true;
  }
  // The caller holds the mutex and has already settled the state.
  void wake(Deferred& d) {
    while (WaitOp* op = waiters.pop_front()) complete<Unit>(d, op, Unit{});
  }
  // Also marks the sender gone, so the state stays ready after the value has left: after send(7),
  // the first receive answers 7 and a second answers Closed instead of waiting.
  std::expected<T, Closed> take() {
    if (!value) return std::unexpected(Closed{});
    T v = std::move(*value);
    value.reset();
    sender_gone = true;
    return v;
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  // Swaps, so the channel held before stays open until o lets go of it.
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value; answers it back when the receiver is gone (or it was sent already).
  std::expected<void, T> send(T v) {
    if (!s_) return std::unexpected(std::move(v));
    // Declared before the lock, so it is destroyed after the mutex is released.
    detail::Deferred d;
    std::lock_guard lk(s_->mutex);
    if (s_->receiver_gone || s_->sender_gone || s_->value) return std::unexpected(std::move(v));
    s_->value.emplace(std::move(v));
    s_->wake(d);
    return {};
  }
  bool is_closed() const {
    std::lock_guard lk(s_->mutex);
    return s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    detail::Deferred d;
    std::lock_guard lk(s_->mutex);
    // A value sent but not yet received stays takeable: sender_gone is left false here and take
    // sets it later.
    if (!s_->value) s_->sender_gone = true;
    s_->wake(d);
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mutex);
    s_->receiver_gone = true;
  }

  // The value, or Closed when the sender went away without sending.
  awaitable<std::expected<T, Closed>> recv() const {
    // Held in the coroutine frame, so the state outlives a receiver destroyed during the wait.
    auto s = s_;
    auto* f = co_await detail::current_fiber();
    detail::throw_if_cancelled(f);
    auto r = co_await detail::suspend<detail::Unit>(*s, [s = s.get()](detail::WaitOp& op) { return s->arm(op); });
    // Thrown before take, so an aborted wait leaves a sent value in the state for a later receive.
    if (!r) throw TaskAborted{};
    std::lock_guard lk(s->mutex);
    co_return s->take();
  }
  std::expected<T, Closed> recv_blocking() const {
    detail::wait_blocking<detail::Unit>(*s_, [s = s_.get()](detail::WaitOp& op) { return s->arm(op); });
    std::lock_guard lk(s_->mutex);
    return s_->take();
  }
  // Ready (value or closed) without waiting.
  std::optional<std::expected<T, Closed>> try_recv() const {
    std::lock_guard lk(s_->mutex);
    if (!s_->ready()) return std::nullopt;
    return s_->take();
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace vantrel::rt
