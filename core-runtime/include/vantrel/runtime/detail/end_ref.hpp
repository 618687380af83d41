#pragma once
// One end of a channel: a shared reference to the channel's state that also counts the live
// ends of its kind (senders or receivers), so the channel closes when the last one goes.

#include <cstddef>
#include <memory>
#include <utility>

#include "vantrel/runtime/detail/core.hpp"

namespace vantrel::rt::detail {

struct SenderEnd {
  template <class S>
  static void add(S& s) {
    s.add_sender();
  }
  template <class S>
  static void drop(S& s) {
    s.drop_sender();
  }
};

struct ReceiverEnd {
  template <class S>
  static void add(S& s) {
    s.add_receiver();
  }
  template <class S>
  static void drop(S& s) {
    s.drop_receiver();
  }
};

template <class State, class End>
class EndRef {
 public:
  EndRef() = default;
  // Adopts an end the state already counts.
  explicit EndRef(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
  EndRef(const EndRef& o) : s_(o.s_) {
    if (s_) End::add(*s_);
  }
  EndRef(EndRef&&) noexcept = default;
  EndRef& operator=(EndRef o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~EndRef() {
    if (s_) End::drop(*s_);
  }

  State* operator->() const noexcept { return s_.get(); }
  State& operator*() const noexcept { return *s_; }
  const std::shared_ptr<State>& shared() const noexcept { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// The state of a channel whose waiters all wake when the last sender goes (watch, broadcast).
struct CountedOwner : ListOwner {
  std::size_t senders = 1;
  std::size_t receivers = 1;

  void wake_all_locked(Deferred& d) {
    while (WaitOp* op = waiters.pop_front()) complete<Unit>(d, op, Unit{});
  }
  void add_sender() {
    std::lock_guard lk(mutex);
    ++senders;
  }
  void drop_sender() {
    Deferred d;
    std::lock_guard lk(mutex);
    if (--senders == 0) wake_all_locked(d);
  }
  void add_receiver() {
    std::lock_guard lk(mutex);
    ++receivers;
  }
  void drop_receiver() {
    std::lock_guard lk(mutex);
    --receivers;
  }
};

}  // namespace vantrel::rt::detail
