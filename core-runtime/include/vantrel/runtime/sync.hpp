#pragma once
// Asynchronous locks, first come first served: awaited in tasks, or taken with the blocking
// forms on plain and blocking-pool threads (never on a worker: that would stall its tasks).
// Cancel-safe: an aborted wait takes nothing; a grant that landed before the abort is handed
// back as a guard (and released when it is dropped).

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "vantrel/runtime/detail/core.hpp"
#include "vantrel/runtime/detail/deferred.hpp"

namespace vantrel::rt {

class Semaphore;

// Permits held; released when dropped.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(Semaphore* s, std::size_t n) : s_(s), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::exchange(o.s_, nullptr)), n_(o.n_) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::exchange(o.s_, nullptr);
      n_ = o.n_;
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }
  std::size_t count() const noexcept { return s_ ? n_ : 0; }
  // Keeps the permits taken for good.
  void forget() noexcept { s_ = nullptr; }
  inline void release();

 private:
  Semaphore* s_ = nullptr;
  std::size_t n_ = 0;
};

class Semaphore final : public detail::WaitOwner {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  awaitable<SemaphorePermit> acquire(std::size_t n = 1);
  SemaphorePermit acquire_blocking(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available();

  bool cancel_waiter(detail::WaitOp* op) override;

 private:
  bool arm(detail::WaitOp& op, detail::Deferred& d, std::size_t n);
  void grant_locked(detail::Deferred& d);
  std::size_t permits_;
  detail::WaitList waiters_;
};

inline void SemaphorePermit::release() {
  if (s_) {
    s_->add_permits(n_);
    s_ = nullptr;
  }
}

template <class T>
class MutexGuard {
 public:
  MutexGuard(SemaphorePermit p, T* v) : permit_(std::move(p)), v_(v) {}
  T& operator*() const noexcept { return *v_; }
  T* operator->() const noexcept { return v_; }
  void unlock() { permit_.release(); }

 private:
  SemaphorePermit permit_;
  T* v_;
};

// A lock around a value of T (std::monostate for a bare lock).
template <class T = std::monostate>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T v) : v_(std::move(v)) {}

  awaitable<MutexGuard<T>> lock() {
    auto p = co_await sem_.acquire(1);
    co_return MutexGuard<T>(std::move(p), &v_);
  }
  MutexGuard<T> lock_blocking() { return MutexGuard<T>(sem_.acquire_blocking(1), &v_); }
  std::optional<MutexGuard<T>> try_lock() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return MutexGuard<T>(std::move(*p), &v_);
  }

 private:
  Semaphore sem_{1};
  T v_{};
};

template <class T>
class ReadGuard {
 public:
  ReadGuard(SemaphorePermit p, const T* v) : permit_(std::move(p)), v_(v) {}
  const T& operator*() const noexcept { return *v_; }
  const T* operator->() const noexcept { return v_; }

 private:
  SemaphorePermit permit_;
  const T* v_;
};

template <class T>
using WriteGuard = MutexGuard<T>;

// Many readers or one writer, in arrival order: a waiting writer holds back later readers.
template <class T = std::monostate>
class RwLock {
 public:
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;
  RwLock() = default;
  explicit RwLock(T v) : v_(std::move(v)) {}

  awaitable<ReadGuard<T>> read() {
    auto p = co_await sem_.acquire(1);
    co_return ReadGuard<T>(std::move(p), &v_);
  }
  awaitable<WriteGuard<T>> write() {
    auto p = co_await sem_.acquire(kMaxReaders);
    co_return WriteGuard<T>(std::move(p), &v_);
  }
  ReadGuard<T> read_blocking() { return ReadGuard<T>(sem_.acquire_blocking(1), &v_); }
  WriteGuard<T> write_blocking() { return WriteGuard<T>(sem_.acquire_blocking(kMaxReaders), &v_); }
  std::optional<ReadGuard<T>> try_read() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return ReadGuard<T>(std::move(*p), &v_);
  }
  std::optional<WriteGuard<T>> try_write() {
    auto p = sem_.try_acquire(kMaxReaders);
    if (!p) return std::nullopt;
    return WriteGuard<T>(std::move(*p), &v_);
  }

 private:
  Semaphore sem_{kMaxReaders};
  T v_{};
};

}  // namespace vantrel::rt
