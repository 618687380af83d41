#pragma once
// A deadline for blocking GIO calls: a GCancellable that a watcher thread cancels when the time
// passes before the guard is dropped.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantrel::platform {

class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* get() const noexcept { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// Frees a GError when the scope ends.
struct GErrorGuard {
  GError* error = nullptr;
  GErrorGuard() = default;
  GErrorGuard(const GErrorGuard&) = delete;
  GErrorGuard& operator=(const GErrorGuard&) = delete;
  ~GErrorGuard() {
    if (error) g_error_free(error);
  }
};

}  // namespace vantrel::platform
