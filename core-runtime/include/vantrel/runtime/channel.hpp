#pragma once
// Multi-producer, multi-consumer queues, bounded or unbounded. Cancel-safe: a receive that is
// aborted (or loses a select) consumes nothing, and a send that is aborted enqueues nothing; a
// wait that completed before the abort landed hands back what it got.
//
// The queue closes for receivers when every Sender is gone (they drain what is held first), and
// for senders when every Receiver is gone.

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "vantrel/runtime/detail/core.hpp"
#include "vantrel/runtime/detail/deferred.hpp"

namespace vantrel::rt {

enum class TrySendErrorKind { Full, Closed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T item;  // handed back
};

template <class T>
struct SendError {
  T item;  // the channel closed: every receiver is gone
};

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
class ChanState final : public WaitOwner {
 public:
  explicit ChanState(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  bool cancel_waiter(WaitOp* op) override {
    std::lock_guard lk(mutex);
    if (!op->linked) return false;
    (op->amount == kSendOp ? send_waiters_ : recv_waiters_).erase(op);
    return true;
  }

  // ---- sending ----

  // Under the lock: hands the item to a waiting receiver or queues it. False when full.
  bool offer_locked(T& item, Deferred& d) {
    if (WaitOp* r = recv_waiters_.pop_front()) {
      complete<std::optional<T>>(d, r, std::optional<T>(std::move(item)));
      return true;
    }
    if (items_.size() < cap_) {
      items_.push_back(std::move(item));
      return true;
    }
    return false;
  }

  std::expected<void, TrySendError<T>> try_send(T item) {
    Deferred d;
    std::lock_guard lk(mutex);
    if (receivers_ == 0) return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(item)});
    if (offer_locked(item, d)) return {};
    return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(item)});
  }

  awaitable<std::expected<void, SendError<T>>> send(T item) {
    auto* f = co_await current_fiber();
    throw_if_cancelled(f);
    {
      Deferred d;
      std::lock_guard lk(mutex);
      if (receivers_ == 0) co_return std::unexpected(SendError<T>{std::move(item)});
      if (offer_locked(item, d)) co_return std::expected<void, SendError<T>>{};
    }
    // Full: wait for room. A waiting send keeps its item in this frame until a receiver moves
    // it into the queue; the op's value says whether that happened.
    auto r = co_await suspend<bool>(*this, [this, &item](WaitOp& op, Deferred& d) {
      if (receivers_ == 0) {
        static_cast<ValueOp<bool>&>(op).value.emplace(false);
        return false;
      }
      if (offer_locked(item, d)) {
        static_cast<ValueOp<bool>&>(op).value.emplace(true);
        return false;
      }
      op.amount = kSendOp;
      op.payload = &item;
      send_waiters_.push_back(&op);
      return true;
    });
    if (!r) throw TaskAborted{};
    if (!*r) co_return std::unexpected(SendError<T>{std::move(item)});
    co_return std::expected<void, SendError<T>>{};
  }

  // ---- receiving ----

  // Under the lock: takes the oldest item and lets one waiting sender in.
  std::optional<T> take_locked(Deferred& d) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    if (WaitOp* s = send_waiters_.pop_front()) {
      items_.push_back(std::move(*static_cast<T*>(s->payload)));
      complete<bool>(d, s, true);
    }
    return v;
  }

  std::expected<T, TryRecvError> try_recv() {
    Deferred d;
    std::lock_guard lk(mutex);
    if (auto v = take_locked(d)) return std::move(*v);
    return std::unexpected(senders_ == 0 ? TryRecvError::Closed : TryRecvError::Empty);
  }

  awaitable<std::optional<T>> recv() {
    auto* f = co_await current_fiber();
    throw_if_cancelled(f);
    {
      Deferred d;
      std::lock_guard lk(mutex);
      if (auto v = take_locked(d)) co_return v;
      if (senders_ == 0) co_return std::nullopt;
    }
    auto r = co_await suspend<std::optional<T>>(*this, [this](WaitOp& op, Deferred& d) {
      if (auto v = take_locked(d)) {
        static_cast<ValueOp<std::optional<T>>&>(op).value.emplace(std::move(v));
        return false;
      }
      if (senders_ == 0) {
        static_cast<ValueOp<std::optional<T>>&>(op).value.emplace(std::nullopt);
        return false;
      }
      op.amount = kRecvOp;
      recv_waiters_.push_back(&op);
      return true;
    });
    if (!r) throw TaskAborted{};
    co_return std::move(*r);
  }

  std::optional<T> recv_blocking() {
    {
      Deferred d;
      std::lock_guard lk(mutex);
      if (auto v = take_locked(d)) return v;
      if (senders_ == 0) return std::nullopt;
    }
    auto r = wait_blocking<std::optional<T>>(*this, [this](WaitOp& op, Deferred& d) {
      if (auto v = take_locked(d)) {
        static_cast<ValueOp<std::optional<T>>&>(op).value.emplace(std::move(v));
        return false;
      }
      if (senders_ == 0) {
        static_cast<ValueOp<std::optional<T>>&>(op).value.emplace(std::nullopt);
        return false;
      }
      op.amount = kRecvOp;
      recv_waiters_.push_back(&op);
      return true;
    });
    return r;
  }

  // ---- ends ----

  void add_sender() {
    std::lock_guard lk(mutex);
    ++senders_;
  }
  void drop_sender() {
    Deferred d;
    std::lock_guard lk(mutex);
    if (--senders_ == 0) {
      while (WaitOp* r = recv_waiters_.pop_front()) complete<std::optional<T>>(d, r, std::nullopt);
    }
  }
  void add_receiver() {
    std::lock_guard lk(mutex);
    ++receivers_;
  }
  void drop_receiver() {
    Deferred d;
    std::lock_guard lk(mutex);
    if (--receivers_ == 0) {
      while (WaitOp* s = send_waiters_.pop_front()) complete<bool>(d, s, false);
    }
  }

  std::size_t len() {
    std::lock_guard lk(mutex);
    return items_.size();
  }
  std::size_t capacity() const noexcept { return cap_; }
  bool is_closed() {
    std::lock_guard lk(mutex);
    return senders_ == 0 || receivers_ == 0;
  }

 private:
  static constexpr std::size_t kRecvOp = 0;
  static constexpr std::size_t kSendOp = 1;

  std::size_t cap_;
  std::deque<T> items_;
  WaitList recv_waiters_;
  WaitList send_waiters_;
  std::size_t senders_ = 1;
  std::size_t receivers_ = 1;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (s_) s_->drop_sender();
  }

  // Waits for room; answers the item back when every receiver is gone.
  awaitable<std::expected<void, SendError<T>>> send(T item) const { return s_->send(std::move(item)); }
  std::expected<void, TrySendError<T>> try_send(T item) const { return s_->try_send(std::move(item)); }
  bool is_closed() const { return s_->is_closed(); }
  std::size_t capacity() const noexcept { return s_->capacity(); }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver& o) : s_(o.s_) {
    if (s_) s_->add_receiver();
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() {
    if (s_) s_->drop_receiver();
  }

  // The oldest item; none once the queue is closed and drained.
  awaitable<std::optional<T>> recv() const { return s_->recv(); }
  std::expected<T, TryRecvError> try_recv() const { return s_->try_recv(); }
  // For plain and blocking-pool threads.
  std::optional<T> recv_blocking() const { return s_->recv_blocking(); }
  std::size_t len() const { return s_->len(); }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
};

// A queue holding at most `capacity` items (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChanState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A queue without bound: try_send never answers Full.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace vantrel::rt
