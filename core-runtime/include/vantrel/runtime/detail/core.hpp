#pragma once
// The machinery under every waiting operation of the runtime: fibers (a task, or one branch of a
// select), the executor that names the fiber a coroutine runs in, and the wait protocol between a
// fiber and the object it waits on.
//
// Wait protocol. A waiting coroutine allocates a `WaitOp` and registers it with its fiber (so an
// abort can find it) and with the owner (a channel, a lock, the timer queue...). Whoever takes
// the op out of the owner's list first decides its outcome: the owner, by filling in a value,
// or the fiber's cancellation, by leaving it empty. Lock order: a fiber's mutex may be held while
// an owner's lock is taken (cancellation), never the other way round, so an owner completes ops
// only after releasing its own lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "vantrel/runtime/asio.hpp"

namespace vantrel::rt {

// Thrown out of a wait of this library when the waiting task was aborted (or the select branch
// it runs in lost). It unwinds the coroutine frames; the task then ends as Aborted.
struct TaskAborted : std::exception {
  const char* what() const noexcept override { return "task aborted"; }
};

// Thrown when work is handed to a runtime that has shut down.
struct RuntimeGone : std::exception {
  const char* what() const noexcept override { return "runtime has shut down"; }
};

namespace detail {

struct RuntimeCore;
struct FiberCore;
class WaitOwner;

struct WaitOp {
  WaitOp* prev = nullptr;
  WaitOp* next = nullptr;
  bool linked = false;
  WaitOwner* owner = nullptr;
  FiberCore* fiber = nullptr;  // none when the waiter is not in a task, or cannot be cancelled
  // Owner-specific keys: the timer queue's deadline and order, a semaphore's permit count.
  std::chrono::steady_clock::time_point deadline{};
  std::uint64_t seq = 0;
  std::size_t amount = 0;
  void* payload = nullptr;
  virtual ~WaitOp() = default;
  // Hands the outcome to the waiter and releases the op. Called exactly once, with no lock of
  // the owner held.
  virtual void resume() = 0;
};

template <class R>
struct ValueOp : WaitOp {
  std::optional<R> value;  // empty: the wait was cancelled
};

// A FIFO list of ops, guarded by its owner's mutex.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  WaitOp* front() const noexcept { return head_; }
  void push_back(WaitOp* op) noexcept {
    op->prev = tail_;
    op->next = nullptr;
    if (tail_)
      tail_->next = op;
    else
      head_ = op;
    tail_ = op;
    op->linked = true;
  }
  void erase(WaitOp* op) noexcept {
    if (op->prev)
      op->prev->next = op->next;
    else
      head_ = op->next;
    if (op->next)
      op->next->prev = op->prev;
    else
      tail_ = op->prev;
    op->prev = op->next = nullptr;
    op->linked = false;
  }
  WaitOp* pop_front() noexcept {
    WaitOp* op = head_;
    if (op) erase(op);
    return op;
  }

 private:
  WaitOp* head_ = nullptr;
  WaitOp* tail_ = nullptr;
};

// Something a fiber waits on.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  // Under the owner's lock: takes `op` out of the owner's list when it is still there (the
  // owner has not completed it yet) and answers whether it did. May complete other ops that the
  // removal unblocks, after releasing the lock.
  virtual bool cancel_waiter(WaitOp* op) = 0;
  std::mutex mutex;
};

// A list owner whose cancellation is a plain removal.
class ListOwner : public WaitOwner {
 public:
  bool cancel_waiter(WaitOp* op) override {
    std::lock_guard lk(mutex);
    if (!op->linked) return false;
    waiters.erase(op);
    return true;
  }
  WaitList waiters;
};

// An I/O object registered with `cancel_on_abort`: its cancel runs on the fiber's strand.
struct IoCanceller {
  IoCanceller* prev = nullptr;
  IoCanceller* next = nullptr;
  virtual void cancel_io() = 0;

 protected:
  ~IoCanceller() = default;
};

using Strand = asio::strand<asio::io_context::executor_type>;

// One thread of execution that can be cancelled: a task, or one branch of a select (a child
// whose cancellation follows its parent's). Reference counted by its executors.
struct FiberCore {
  FiberCore(RuntimeCore* rt, Strand s, FiberCore* parent_fiber);
  ~FiberCore();
  FiberCore(const FiberCore&) = delete;
  FiberCore& operator=(const FiberCore&) = delete;

  void add_ref() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Cancelled and outside every shield scope (`rt::shielded`): what every wait looks at.
  bool is_cancelled() const noexcept {
    return cancelled.load(std::memory_order_seq_cst) &&
           shields.load(std::memory_order_seq_cst) == 0;
  }

  // Registers the op as this fiber's current wait; false when the fiber is already cancelled.
  bool set_waiter(WaitOp* op);
  void clear_waiter(WaitOp* op);
  // Cancels the current wait, every child and every registered I/O object. Idempotent.
  void cancel();
  void add_child(FiberCore* child);
  void remove_child(FiberCore* child);
  void add_io(IoCanceller* io);
  void remove_io(IoCanceller* io);

  std::atomic<int> refs{1};
  RuntimeCore* runtime;
  Strand strand;
  FiberCore* parent;
  std::mutex m;
  std::atomic<bool> cancelled{false};
  // Open shield scopes: while any is open, a cancel is noted but ends no wait. Changed only by
  // the fiber's own code, read from anywhere.
  std::atomic<int> shields{0};
  // Set for a task spawned on one of its runtime's workers: its first run is queued on that
  // worker (behind the spawner) instead of waking another thread; other workers are woken as
  // the worker finds more work queued.
  std::atomic<bool> start_local{false};
  WaitOp* waiter = nullptr;
  std::vector<FiberCore*> children;
  IoCanceller* io_head = nullptr;
};

// False while the calling thread runs a blocking job: work it queues then goes to the shared
// queue at once, as from a pool thread.
bool defers_locally() noexcept;

// Completes an op that the owner has taken out of its list (with a value) or never linked.
inline void finish(WaitOp* op) {
  if (op->fiber) op->fiber->clear_waiter(op);
  op->resume();
}

// Ops an owner has completed under its lock, finished after the lock is released.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { run(); }
  void add(WaitOp* op) {
    if (n_ < kInline)
      inline_[n_++] = op;
    else
      more_.push_back(op);
  }
  // Finishes every op in the order added.
  void run() {
    for (std::size_t i = 0; i < n_; ++i) finish(inline_[i]);
    n_ = 0;
    for (WaitOp* op : more_) finish(op);
    more_.clear();
  }

 private:
  static constexpr std::size_t kInline = 4;
  WaitOp* inline_[kInline]{};
  std::size_t n_ = 0;
  std::vector<WaitOp*> more_;
};

// Completes a value op taken out of its owner's list, once the lock is released.
template <class R, class V>
void complete(Deferred& d, WaitOp* op, V&& value) {
  static_cast<ValueOp<R>*>(op)->value.emplace(std::forward<V>(value));
  d.add(op);
}

// The executor of every coroutine that runs in a fiber: the fiber's strand, plus the fiber
// itself so that waits can find whom to register with.
class TaskExecutor {
 public:
  explicit TaskExecutor(FiberCore* f, unsigned bits = 0) noexcept : core_(f), bits_(bits) {
    core_->add_ref();
  }
  TaskExecutor(const TaskExecutor& o) noexcept : core_(o.core_), bits_(o.bits_) {
    core_->add_ref();
  }
  // A moved-from executor holds nothing; it may only be destroyed or assigned to.
  TaskExecutor(TaskExecutor&& o) noexcept
      : core_(std::exchange(o.core_, nullptr)), bits_(o.bits_) {}
  TaskExecutor& operator=(const TaskExecutor& o) noexcept {
    o.core_->add_ref();
    if (core_) core_->release();
    core_ = o.core_;
    bits_ = o.bits_;
    return *this;
  }
  TaskExecutor& operator=(TaskExecutor&& o) noexcept {
    if (this != &o) {
      if (core_) core_->release();
      core_ = std::exchange(o.core_, nullptr);
      bits_ = o.bits_;
    }
    return *this;
  }
  ~TaskExecutor() {
    if (core_) core_->release();
  }

  FiberCore* fiber() const noexcept { return core_; }

  // Work marked as a continuation (asio::defer: a waiter woken from a worker) stays in the
  // waking worker's own queue instead of waking another thread; not while the worker runs a
  // blocking job's body, whose wake-ups must not wait for the job's end.
  template <class F>
  void execute(F&& f) const {
    namespace ex = asio::execution;
    if (bits_ & kNever) {
      auto s = asio::require(core_->strand, ex::blocking.never);
      bool local = core_->start_local.load(std::memory_order_relaxed) &&
                   core_->start_local.exchange(false, std::memory_order_relaxed);
      if (((bits_ & kContinuation) || local) && defers_locally()) {
        asio::prefer(s, ex::relationship.continuation).execute(std::forward<F>(f));
      } else {
        s.execute(std::forward<F>(f));
      }
    } else {
      core_->strand.execute(std::forward<F>(f));
    }
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(core_->strand, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  TaskExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return with(kNever, true);
  }
  TaskExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return with(kNever, false);
  }
  TaskExecutor prefer(asio::execution::blocking_t::possibly_t) const noexcept {
    return with(kNever, false);
  }
  TaskExecutor prefer(asio::execution::relationship_t::continuation_t) const noexcept {
    return with(kContinuation, true);
  }
  TaskExecutor prefer(asio::execution::relationship_t::fork_t) const noexcept {
    return with(kContinuation, false);
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.core_ == b.core_ && a.bits_ == b.bits_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  static constexpr unsigned kNever = 1;
  static constexpr unsigned kContinuation = 2;
  TaskExecutor with(unsigned bit, bool on) const noexcept {
    return TaskExecutor(core_, on ? (bits_ | bit) : (bits_ & ~bit));
  }
  FiberCore* core_;
  unsigned bits_;
};

// The fiber a coroutine runs in (none outside a task), from its executor:
//   auto* f = fiber_of_executor(co_await asio::this_coro::executor);
// Boost 1.74's any_executor::target<T>() casts without checking the type, so the type is
// compared first: a coroutine on a plain io_context or strand has no fiber.
template <class Executor>
FiberCore* fiber_of_executor(const Executor& ex) noexcept {
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    if (!ex || ex.target_type() != typeid(TaskExecutor)) return nullptr;
    if (auto* te = ex.template target<TaskExecutor>()) return te->fiber();
    return nullptr;
  } else if constexpr (std::is_same_v<Executor, TaskExecutor>) {
    return ex.fiber();
  } else {
    return nullptr;
  }
}

template <class R, class Handler>
struct AsyncOp final : ValueOp<R> {
  explicit AsyncOp(Handler&& h) : handler(std::move(h)) {}
  void resume() override {
    auto ex = asio::get_associated_executor(handler);
    auto f = [h = std::move(handler), v = std::move(this->value)]() mutable { h(std::move(v)); };
    delete this;
    asio::defer(ex, std::move(f));
  }
  Handler handler;
};

// Registers `op` and asks the owner to arm it: `arm(op[, deferred])` runs under the owner's lock
// and either fills in op.value (ready now; answers false) or links the op into the owner
// (answers true). Ops that arming completed for others go into `deferred`.
template <class Arm>
void start_wait(WaitOwner& owner, WaitOp* op, Arm& arm) {
  op->owner = &owner;
  if (op->fiber && !op->fiber->set_waiter(op)) {
    op->resume();  // already cancelled: the value stays empty
    return;
  }
  bool linked;
  Deferred d;
  {
    std::lock_guard lk(owner.mutex);
    if (op->fiber && op->fiber->is_cancelled()) {
      linked = false;
    } else if constexpr (std::is_invocable_v<Arm&, WaitOp&, Deferred&>) {
      linked = arm(*op, d);
    } else {
      linked = arm(*op);
    }
  }
  d.run();
  if (!linked) finish(op);
}

// Suspends the calling coroutine on `owner`; answers the value, or none when the fiber was
// cancelled (the caller then throws TaskAborted, or hands back what it must).
template <class R, class Arm>
awaitable<std::optional<R>> suspend(WaitOwner& owner, Arm arm, bool cancellable = true) {
  // GCC 12 destroys a closure created inside a co_await expression twice: arms capture only
  // trivially destructible things (raw pointers into the awaiting frame, numbers).
  static_assert(std::is_trivially_destructible_v<Arm>, "capture raw pointers, not owning handles");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
      [&owner, cancellable](auto handler, Arm arm_fn) {
        using H = decltype(handler);
        FiberCore* f =
            cancellable ? fiber_of_executor(asio::get_associated_executor(handler)) : nullptr;
        auto* op = new AsyncOp<R, H>(std::move(handler));
        op->fiber = f;
        start_wait(owner, op, arm_fn);
      },
      asio::use_awaitable, std::move(arm));
}

// Throws TaskAborted when the current fiber has been cancelled: the check that waits which
// complete without suspending make first.
inline void throw_if_cancelled(FiberCore* f) {
  if (f && f->is_cancelled()) throw TaskAborted{};
}

// A unit value for waits that carry no payload.
struct Unit {};

}  // namespace detail
}  // namespace vantrel::rt
