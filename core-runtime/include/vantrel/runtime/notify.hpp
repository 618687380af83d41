#pragma once
// A notifier: `notify_one` wakes one waiter, or stores one wake-up for the next wait when none
// waits (further ones coalesce into it); `notify_all` wakes every present waiter and stores
// nothing. A waiter chosen by notify_one that is aborted before it runs passes its wake-up on.

#include "vantrel/runtime/detail/core.hpp"

namespace vantrel::rt {

class Notify final : public detail::ListOwner {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();
  // Waits for a wake-up (takes the stored one at once).
  awaitable<void> notified();
  // For plain and blocking-pool threads.
  void notified_blocking();
  bool has_stored() {
    std::lock_guard lk(mutex);
    return stored_;
  }

 private:
  bool arm(detail::WaitOp& op);
  bool stored_ = false;
};

}  // namespace vantrel::rt
