#pragma once
// A watch: one current value; receivers wait for it to change. Sending never blocks.

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "vantrel/runtime/detail/core.hpp"
#include "vantrel/runtime/detail/deferred.hpp"
#include "vantrel/runtime/oneshot.hpp"

namespace vantrel::rt {

namespace detail {
template <class T>
struct WatchState final : ListOwner {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  void wake(Deferred& d) {
    while (WaitOp* op = waiters.pop_front()) complete<Unit>(d, op, Unit{});
  }
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->mutex);
    ++s_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender() {
    if (!s_) return;
    detail::Deferred d;
    std::lock_guard lk(s_->mutex);
    if (--s_->senders == 0) s_->wake(d);
  }

  // Replaces the value and wakes every waiting receiver.
  void send(T v) const {
    modify([&](T& cur) { cur = std::move(v); });
  }
  // Changes the value in place under the lock (keep `f` short).
  template <class F>
  void modify(F&& f) const {
    detail::Deferred d;
    std::lock_guard lk(s_->mutex);
    f(s_->value);
    ++s_->version;
    s_->wake(d);
  }
  T borrow() const {
    std::lock_guard lk(s_->mutex);
    return s_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mutex);
    return s_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_() const { return s_; }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
    std::lock_guard lk(s_->mutex);
    ++s_->receivers;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mutex);
    --s_->receivers;
  }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lk(s_->mutex);
    return s_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(s_->mutex);
    return s_->version != seen_;
  }

  // Waits until a value newer than the last seen one is sent and marks it seen; Closed when
  // every sender is gone first.
  awaitable<std::expected<void, Closed>> changed() {
    auto s = s_;
    auto* f = co_await detail::current_fiber();
    detail::throw_if_cancelled(f);
    for (;;) {
      {
        std::lock_guard lk(s->mutex);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return std::expected<void, Closed>{};
        }
        if (s->senders == 0) co_return std::unexpected(Closed{});
      }
      co_await wait_once(s, seen_);
    }
  }

  // The first value (the current one included) for which `pred` holds, marked seen; Closed when
  // every sender is gone before one does.
  template <class Pred>
  awaitable<std::expected<T, Closed>> wait_for(Pred pred) {
    auto s = s_;
    auto* f = co_await detail::current_fiber();
    detail::throw_if_cancelled(f);
    for (;;) {
      {
        std::lock_guard lk(s->mutex);
        seen_ = s->version;
        if (pred(static_cast<const T&>(s->value))) co_return s->value;
        if (s->senders == 0) co_return std::unexpected(Closed{});
      }
      co_await wait_once(s, seen_);
    }
  }

 private:
  static awaitable<void> wait_once(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) {
    auto r = co_await detail::suspend<detail::Unit>(*s, [s = s.get(), seen](detail::WaitOp& op) {
      if (s->version != seen || s->senders == 0) {
        static_cast<detail::ValueOp<detail::Unit>&>(op).value.emplace();
        return false;
      }
      s->waiters.push_back(&op);
      return true;
    });
    if (!r) throw TaskAborted{};
  }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// A new receiver of the sender's watch; the current value counts as seen.
template <class T>
WatchReceiver<T> subscribe(const WatchSender<T>& tx) {
  auto s = tx.state_();
  std::lock_guard lk(s->mutex);
  ++s->receivers;
  return WatchReceiver<T>(s, s->version);
}

}  // namespace vantrel::rt
