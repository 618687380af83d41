/*
 * Runs blocking jobs on threads started on demand up to a cap, and counts jobs that callers run
 * inline against the same cap. Jobs enter one queue under m_; dispatch_locked then starts a thread
 * or wakes an idle one. Shutdown refuses new submissions, while jobs already queued are still
 * drained by live workers.
 */
#include <algorithm>

#include "runtime_core.hpp"

namespace vantrel::rt::detail {

void run_as_blocking(std::move_only_function<void()>& job) noexcept {
  const AsBlockingThread as_blocking;
  try {
    job();
  } catch (...) {
    // A job's own failure is reported through its result; nothing escapes.
  }
  // Captures are destroyed here, with m_ not held and as_blocking still in scope.
  job = nullptr;
}

std::move_only_function<void()> pool_form(std::shared_ptr<AwaitedJob> job) {
  return [job = std::move(job)] {
    job->run_body();
    job->wake();
  };
}

BlockingPool::BlockingPool(RuntimeCore* rt, std::size_t cap, std::chrono::nanoseconds idle)
    : rt_(rt), cap_(cap), idle_(idle) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::reap_locked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->exited) {
      it->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void BlockingPool::dispatch_locked() {
  // A notified worker counts as idle until it retakes the lock, so queue length is compared with
  // the idle count: 2 queued and 1 idle need another thread.
  if (queue_.size() > idle_threads_ && live_ + inline_ < cap_) {
    reap_locked();
    Slot& slot = slots_.emplace_back();
    ++live_;
    slot.thread = std::thread([this, s = &slot] { worker_main(s); });
  } else if (idle_threads_ > 0) {
    cv_.notify_one();
  }
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lk(m_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  dispatch_locked();
  return true;
}

bool BlockingPool::begin_inline() {
  std::lock_guard lk(m_);
  // Only busy threads count here: cap 4, live 3, idle 1 and inline 1 make 3, so one more may
  // start.
  if (!stopping_ && live_ - idle_threads_ + inline_ >= cap_) return false;
  ++inline_;
  return true;
}

void BlockingPool::end_inline() {
  std::lock_guard lk(m_);
  --inline_;
  // A job queued while the cap was taken may now get a thread.
  if (!stopping_ && !queue_.empty()) dispatch_locked();
}

void BlockingPool::hand_over(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(m_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      dispatch_locked();
      return;
    }
  }
  run_as_blocking(job);
}

void BlockingPool::worker_main(Slot* slot) {
  thread_state() = ThreadState{rt_, ThreadKind::Blocking, false};
  std::unique_lock lk(m_);
  for (;;) {
    while (queue_.empty()) {
      // Checked only on an empty queue, so stopping still drains it.
      if (stopping_) goto leave;
      ++idle_threads_;
      bool woke = cv_.wait_for(lk, idle_, [&] { return !queue_.empty() || stopping_; });
      --idle_threads_;
      if (!woke) goto leave;
    }
    {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      run_as_blocking(job);
      lk.lock();
    }
  }
leave:
  --live_;
  slot->exited = true;
  cv_.notify_all();
  thread_state() = ThreadState{};
}

void BlockingPool::shutdown() {
  std::list<Slot> all;
  {
    std::unique_lock lk(m_);
    stopping_ = true;
    stopping_seen_.store(true, std::memory_order_release);
    cv_.notify_all();
    all.swap(slots_);
  }
  // Joined without m_, which exiting workers need; swapping the list keeps their Slot pointers
  // valid.
  for (auto& s : all) {
    if (s.thread.joinable()) s.thread.join();
  }
}

std::size_t BlockingPool::threads() {
  std::lock_guard lk(m_);
  return live_;
}

}  // namespace vantrel::rt::detail
