#pragma once
// A broadcast channel: a bounded ring of values with any number of senders and receivers. Every
// receiver gets every value sent after it subscribed, in order. Sending never blocks: a receiver
// that falls a full ring behind loses the oldest values, is told how many (Lagged), and goes on
// with the oldest value still held. When every sender is gone, receivers drain what they have
// not seen, then see Closed.

#include <bit>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/runtime/detail/core.hpp"
#include "vantrel/runtime/detail/deferred.hpp"

namespace vantrel::rt {

// Refused capacities: 0, or above half the address space.
struct BroadcastCapacityError {
  std::size_t requested;
};

// A send with no receiver: the value is handed back and not stored.
template <class T>
struct NoReceivers {
  T item;
};

struct BroadcastRecvError {
  enum Kind { Lagged, Closed } kind;
  std::uint64_t skipped = 0;  // for Lagged
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

enum class BroadcastTryRecvError { Empty, Lagged, Closed };

namespace detail {
template <class T>
struct BroadcastState final : ListOwner {
  explicit BroadcastState(std::size_t cap) : ring(cap), mask(cap - 1) {}
  std::vector<std::optional<T>> ring;
  std::uint64_t mask;
  std::uint64_t tail = 0;  // the sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 1;

  // Under the lock: the receiver's next value, Lagged, Closed, or none (nothing new yet).
  std::optional<std::expected<T, BroadcastRecvError>> poll_locked(std::uint64_t& next) {
    if (next < tail) {
      std::uint64_t cap = ring.size();
      if (tail - next > cap) {
        std::uint64_t skipped = tail - cap - next;
        next = tail - cap;
        return std::unexpected(BroadcastRecvError{BroadcastRecvError::Lagged, skipped});
      }
      return std::expected<T, BroadcastRecvError>(*ring[next++ & mask]);
    }
    if (senders == 0) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Closed, 0});
    return std::nullopt;
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->mutex);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    detail::Deferred d;
    std::lock_guard lk(s_->mutex);
    if (--s_->senders == 0) {
      while (detail::WaitOp* op = s_->waiters.pop_front()) detail::complete<detail::Unit>(d, op, detail::Unit{});
    }
  }

  // Stores the value for every current receiver; answers how many there are, or the value back
  // when there is none.
  std::expected<std::size_t, NoReceivers<T>> send(T v) const {
    detail::Deferred d;
    std::lock_guard lk(s_->mutex);
    if (s_->receivers == 0) return std::unexpected(NoReceivers<T>{std::move(v)});
    s_->ring[s_->tail & s_->mask] = std::move(v);
    ++s_->tail;
    while (detail::WaitOp* op = s_->waiters.pop_front()) detail::complete<detail::Unit>(d, op, detail::Unit{});
    return s_->receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(s_->mutex);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mutex);
    return s_->receivers;
  }
  std::size_t capacity() const noexcept { return s_->ring.size(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next) {}
  BroadcastReceiver(const BroadcastReceiver& o) : s_(o.s_), next_(o.next_) {
    std::lock_guard lk(s_->mutex);
    ++s_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mutex);
    --s_->receivers;
  }

  // The next value, Lagged(n) once after falling behind, or Closed after draining.
  awaitable<std::expected<T, BroadcastRecvError>> recv() {
    auto s = s_;
    auto* f = co_await detail::current_fiber();
    detail::throw_if_cancelled(f);
    for (;;) {
      {
        std::lock_guard lk(s->mutex);
        if (auto r = s->poll_locked(next_)) co_return std::move(*r);
      }
      std::uint64_t want = next_;
      auto w = co_await detail::suspend<detail::Unit>(*s, [s = s.get(), want](detail::WaitOp& op) {
        if (s->tail > want || s->senders == 0) {
          static_cast<detail::ValueOp<detail::Unit>&>(op).value.emplace();
          return false;
        }
        s->waiters.push_back(&op);
        return true;
      });
      if (!w) throw TaskAborted{};
    }
  }

  std::expected<T, BroadcastTryRecvError> try_recv() {
    std::lock_guard lk(s_->mutex);
    auto r = s_->poll_locked(next_);
    if (!r) return std::unexpected(BroadcastTryRecvError::Empty);
    if (*r) return std::move(**r);
    return std::unexpected(r->error().kind == BroadcastRecvError::Lagged ? BroadcastTryRecvError::Lagged
                                                                          : BroadcastTryRecvError::Closed);
  }
  // A new receiver at the same position.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(*this); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_;
};

// A broadcast holding `capacity` values, raised to the next power of two (256 stays 256, 300
// holds 512).
template <class T>
std::expected<std::pair<BroadcastSender<T>, BroadcastReceiver<T>>, BroadcastCapacityError> broadcast(
    std::size_t capacity) {
  if (capacity == 0 || capacity > (std::numeric_limits<std::size_t>::max() >> 1) / sizeof(std::optional<T>)) {
    return std::unexpected(BroadcastCapacityError{capacity});
  }
  auto s = std::make_shared<detail::BroadcastState<T>>(std::bit_ceil(capacity));
  return std::pair{BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace vantrel::rt
