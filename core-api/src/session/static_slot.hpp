#pragma once
// A process-wide slot holding one value (a test's step hook, the installed task starters) behind
// its own mutex: `set` replaces it, `update` changes it in place, `get` answers a copy, so a hook
// runs outside the lock and a hook that sets the slot again cannot deadlock. Kept as a
// function-local static by its user.

#include <mutex>
#include <utility>

namespace vantrel::api::detail {

template <class T>
class StaticSlot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    std::forward<F>(change)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace vantrel::api::detail
