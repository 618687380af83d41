#pragma once
// The shared state behind Watch<T>: a value on a strand, its waiters and a closed flag.

#include <memory>
#include <mutex>

#include "vantrel/net/detail/strand_wait.hpp"

namespace vantrel::net::quic::detail {

template <class T>
class WatchState : public std::enable_shared_from_this<WatchState<T>> {
 public:
  WatchState(Strand strand, T initial) : strand_(std::move(strand)), value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // From any thread: replaces the value and wakes the waiters when it changed.
  void set(T v) {
    {
      std::lock_guard lock(mutex_);
      if (value_ == v) return;
      value_ = std::move(v);
    }
    wake();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  Strand& strand() { return strand_; }
  WaiterList& waiters() { return waiters_; }

 private:
  void wake() {
    asio::post(strand_, [self = this->shared_from_this()] { self->waiters_.wake_all(); });
  }
  Strand strand_;
  mutable std::mutex mutex_;
  T value_;
  bool closed_ = false;
  WaiterList waiters_;  // strand only
};

}  // namespace vantrel::net::quic::detail
