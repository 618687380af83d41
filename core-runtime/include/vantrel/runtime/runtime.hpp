#pragma once
// The asynchronous runtime: N worker threads on one io_context, a blocking pool, a time source,
// and tasks that can be joined and aborted.
//
// Coroutines of this runtime take their arguments by value: a reference argument dangles once
// the caller's expression ends. Lambdas that are coroutines must not capture (the lambda object
// dies before the coroutine runs); pass what they need as parameters.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/runtime/asio.hpp"
#include "vantrel/runtime/detail/core.hpp"
#include "vantrel/runtime/detail/deferred.hpp"

namespace vantrel::rt {

class TimeSource;
class Handle;

struct RuntimeOptions {
  std::size_t workers = 0;  // 0: one per hardware thread
  std::size_t blocking_cap = 64;
  std::chrono::nanoseconds blocking_idle = std::chrono::seconds(10);
  std::shared_ptr<TimeSource> time;  // none: the steady clock

  RuntimeOptions& with_workers(std::size_t n) {
    workers = n;
    return *this;
  }
  RuntimeOptions& with_blocking_cap(std::size_t n) {
    blocking_cap = n;
    return *this;
  }
  RuntimeOptions& with_blocking_idle(std::chrono::nanoseconds d) {
    blocking_idle = d;
    return *this;
  }
  RuntimeOptions& with_time(std::shared_ptr<TimeSource> t) {
    time = std::move(t);
    return *this;
  }
};

// Options with `n` workers and the defaults otherwise.
inline RuntimeOptions workers(std::size_t n) { return RuntimeOptions{}.with_workers(n); }

enum class JoinError {
  Failed,    // the body threw
  Aborted,   // the task was aborted before its body finished
  Shutdown,  // the runtime had shut down when the task was spawned
};

namespace detail {

// Runtime internals the templates below reach through these functions.
FiberCore* new_task_fiber(RuntimeCore* rt);  // none once the runtime has shut down
void task_finished(RuntimeCore* rt, FiberCore* f);
RuntimeCore* current_core() noexcept;
// A blocking job a task awaits, in two steps: the body runs as a blocking job, then the thread
// that ran it wakes the waiting task as itself. A worker that ran the body inside one of its
// handlers thereby queues the task's next step behind that handler instead of waking another
// thread for it.
struct AwaitedJob {
  virtual ~AwaitedJob() = default;
  virtual void run_body() noexcept = 0;
  virtual void wake() noexcept = 0;
};
bool submit_blocking(RuntimeCore* rt, std::shared_ptr<AwaitedJob> job);
TimeSource& time_of(RuntimeCore* rt);
void log_task_failed(const std::string& name, std::exception_ptr e);
bool on_worker_of(RuntimeCore* rt) noexcept;

struct TaskBase : ListOwner {
  explicit TaskBase(std::string n) : name(std::move(n)) {}
  ~TaskBase() override {
    if (fiber) fiber->release();
  }
  // Records the outcome and wakes every joiner. The first call wins.
  void finish(std::optional<JoinError> err, std::exception_ptr e = nullptr) {
    Deferred d;
    {
      std::lock_guard lk(mutex);
      if (done) return;
      done = true;
      error = err;
      exception = std::move(e);
      if (detached) drop_value();
      while (WaitOp* op = waiters.pop_front()) complete<Unit>(d, op, Unit{});
    }
    if (fiber && runtime) task_finished(runtime, fiber);
    d.run();
  }
  void detach() {
    std::lock_guard lk(mutex);
    detached = true;
    if (done) drop_value();
  }
  bool is_done() {
    std::lock_guard lk(mutex);
    return done;
  }
  virtual void drop_value() = 0;

  std::string name;
  FiberCore* fiber = nullptr;
  RuntimeCore* runtime = nullptr;
  bool done = false;
  bool detached = false;
  bool log_failure = true;
  bool taken = false;
  std::optional<JoinError> error;
  std::exception_ptr exception;
};

template <class T>
struct TaskState final : TaskBase {
  using TaskBase::TaskBase;
  void drop_value() override { value.reset(); }
  std::optional<T> value;
};

template <>
struct TaskState<void> final : TaskBase {
  using TaskBase::TaskBase;
  void drop_value() override {}
};

// Marks the task aborted when its frame is destroyed without finishing (the runtime was torn
// down with the task still suspended).
struct FinishGuard {
  TaskBase* st;
  ~FinishGuard() { st->finish(JoinError::Aborted); }
};

template <class T>
awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, awaitable<T> body) {
  FinishGuard guard{st.get()};
  if (st->fiber->is_cancelled()) co_return;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      T v = co_await std::move(body);
      std::lock_guard lk(st->mutex);
      st->value.emplace(std::move(v));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    st->finish(std::nullopt);
  } else if (st->fiber->is_cancelled()) {
    st->finish(JoinError::Aborted);
  } else {
    if (st->log_failure) log_task_failed(st->name, failure);
    // Moved, so that the exception's last reference is not dropped here on the worker while the
    // joiner may be rethrowing it.
    st->finish(JoinError::Failed, std::move(failure));
  }
}

template <class T>
std::shared_ptr<TaskState<T>> start_task(RuntimeCore* rt, std::string name, awaitable<T> body,
                                         bool log_failure, bool start_local = true) {
  auto st = std::make_shared<TaskState<T>>(std::move(name));
  st->log_failure = log_failure;
  FiberCore* f = rt ? new_task_fiber(rt) : nullptr;
  if (!f) {
    st->finish(JoinError::Shutdown);
    return st;
  }
  st->fiber = f;
  st->runtime = rt;
  if (start_local && on_worker_of(rt)) f->start_local.store(true, std::memory_order_relaxed);
  asio::co_spawn(asio::any_io_executor(TaskExecutor(f)), run_task<T>(st, std::move(body)),
                 asio::detached);
  return st;
}

}  // namespace detail

// The handle of one spawned task. Move-only; dropping it detaches the task (it runs on and its
// value is dropped).
template <class T>
class TaskHandle {
 public:
  using Result = std::expected<T, JoinError>;

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      if (st_) st_->detach();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() {
    if (st_) st_->detach();
  }

  bool valid() const noexcept { return st_ != nullptr; }
  const std::string& name() const { return st_->name; }
  bool is_finished() const { return st_->is_done(); }

  // Requests the abort: the task's current or next wait ends at once and its frame unwinds.
  void abort() const {
    if (st_ && st_->fiber) st_->fiber->cancel();
  }

  // Waits for the task to end: its value, Failed, Aborted or Shutdown. The value is handed out
  // once; a second join answers Failed.
  awaitable<Result> join() const {
    auto st = st_;
    auto* f = detail::fiber_of_executor(co_await asio::this_coro::executor);
    detail::throw_if_cancelled(f);
    auto r = co_await detail::suspend<detail::Unit>(*st, [st = st.get()](detail::WaitOp& op) {
      if (st->done) {
        static_cast<detail::ValueOp<detail::Unit>&>(op).value.emplace();
        return false;
      }
      st->waiters.push_back(&op);
      return true;
    });
    if (!r) throw TaskAborted{};
    co_return take(*st);
  }

  // Blocks the calling plain thread (never a worker) until the task ends.
  Result join_blocking() const {
    auto st = st_;
    detail::wait_blocking<detail::Unit>(*st, [st](detail::WaitOp& op) {
      if (st->done) {
        static_cast<detail::ValueOp<detail::Unit>&>(op).value.emplace();
        return false;
      }
      st->waiters.push_back(&op);
      return true;
    });
    return take(*st);
  }

  std::shared_ptr<detail::TaskBase> base() const { return st_; }

  // The exception the body threw, when it failed.
  std::exception_ptr exception() const {
    std::lock_guard lk(st_->mutex);
    return st_->exception;
  }
  // The same, handed over: the task keeps no reference to it.
  std::exception_ptr take_exception() const {
    std::lock_guard lk(st_->mutex);
    return std::exchange(st_->exception, nullptr);
  }

 private:
  static Result take(detail::TaskState<T>& st) {
    std::lock_guard lk(st.mutex);
    if (st.error) return std::unexpected(*st.error);
    if (st.taken) return std::unexpected(JoinError::Failed);
    st.taken = true;
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*st.value);
    }
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// A group of tasks aborted together when the set is destroyed (or on abort_all).
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  template <class T>
  void add(const TaskHandle<T>& h);
  void abort_all();
  std::size_t size() const;

 private:
  friend class Handle;
  void keep(std::shared_ptr<detail::TaskBase> t);
  mutable std::mutex m_;
  std::vector<std::shared_ptr<detail::TaskBase>> tasks_;
};

// A copyable reference to a running runtime. Stays valid after the runtime shut down: spawns
// then answer JoinError::Shutdown.
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  // The runtime of the calling thread: a worker, a blocking-pool thread, or a thread inside an
  // EnterGuard. None on a plain thread.
  static std::optional<Handle> current();

  template <class T>
  TaskHandle<T> spawn(std::string name, awaitable<T> body) const {
    return TaskHandle<T>(
        detail::start_task<T>(core_.get(), std::move(name), std::move(body), true));
  }
  template <class T>
  TaskHandle<T> spawn_in(TaskSet& set, std::string name, awaitable<T> body) const {
    auto st = detail::start_task<T>(core_.get(), std::move(name), std::move(body), true);
    set.keep(st);
    return TaskHandle<T>(std::move(st));
  }

  // Runs `job` on the blocking pool without waiting for it; false after shutdown.
  bool spawn_blocking_detached(std::move_only_function<void()> job) const;
  // The blocking pool's live threads.
  std::size_t blocking_threads() const;

  asio::io_context& io_context() const;
  TimeSource& time() const;
  detail::RuntimeCore* core() const noexcept { return core_.get(); }
  bool is_shut_down() const;

  // Makes this runtime the calling thread's current one until the guard is destroyed.
  class EnterGuard {
   public:
    explicit EnterGuard(detail::RuntimeCore* rt);
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

   private:
    detail::RuntimeCore* prev_;
    int prev_kind_;
  };
  [[nodiscard]] EnterGuard enter() const { return EnterGuard(core_.get()); }

  friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Owns the worker threads. Destruction aborts every task, waits until their cleanup ran and
// every blocking job ended, then stops the workers.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return Handle(core_); }
  std::size_t workers() const noexcept;
  // Aborts every task and stops; idempotent. The destructor calls it.
  void shutdown();

  template <class T>
  TaskHandle<T> spawn(std::string name, awaitable<T> body) const {
    return handle().spawn(std::move(name), std::move(body));
  }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

template <class T>
void TaskSet::add(const TaskHandle<T>& h) {
  keep(h.base());
}

// Spawns on the calling thread's runtime (a worker, a pool thread, or an entered thread). With
// none, the task answers JoinError::Shutdown.
template <class T>
TaskHandle<T> spawn(std::string name, awaitable<T> body) {
  return TaskHandle<T>(
      detail::start_task<T>(detail::current_core(), std::move(name), std::move(body), true));
}

namespace detail {
template <class R, class F>
struct BlockingJob final : WaitOwner, AwaitedJob {
  explicit BlockingJob(F&& fn) : f(std::move(fn)) {}
  bool cancel_waiter(WaitOp* op) override {
    std::lock_guard lk(mutex);
    if (!op->linked) return false;
    op->linked = false;
    waiter = nullptr;
    return true;
  }
  // Runs the job, then destroys it: once the await answers, the thread that ran it holds nothing
  // the job captured.
  void run_body() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        (*f)();
      } else {
        result.emplace((*f)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    f.reset();
  }
  void wake() noexcept override {
    WaitOp* w = nullptr;
    {
      std::lock_guard lk(mutex);
      done = true;
      if (waiter) {
        w = waiter;
        w->linked = false;
        waiter = nullptr;
      }
    }
    if (w) {
      static_cast<ValueOp<Unit>*>(w)->value.emplace();
      finish(w);
    }
  }
  bool arm(WaitOp& op) {
    if (done) {
      static_cast<ValueOp<Unit>&>(op).value.emplace();
      return false;
    }
    op.linked = true;
    waiter = &op;
    return true;
  }
  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }
  std::optional<F> f;
  bool done = false;
  WaitOp* waiter = nullptr;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
};
}  // namespace detail

// Runs `f` on the blocking pool and answers its result (or rethrows what it threw). The job
// always runs to its end; an aborted awaiter only drops the result. `f` (with what it captured)
// is destroyed on the thread that ran it before the await answers.
//
// With GCC 12, a lambda that captures anything with a destructor (a shared_ptr, a string) must
// be named before the co_await: `auto job = [store] {...}; co_await
// spawn_blocking(std::move(job));` A closure created inside the co_await expression itself is
// destroyed twice.
template <class F>
awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto* fiber = detail::fiber_of_executor(co_await asio::this_coro::executor);
  detail::throw_if_cancelled(fiber);
  detail::RuntimeCore* core = fiber ? fiber->runtime : detail::current_core();
  if (!core) throw RuntimeGone{};
  auto job = std::make_shared<detail::BlockingJob<R, F>>(std::move(f));
  if (!detail::submit_blocking(core, job)) throw RuntimeGone{};
  auto ok = co_await detail::suspend<detail::Unit>(
      *job, [job = job.get()](detail::WaitOp& op) { return job->arm(op); });
  if (!ok) throw TaskAborted{};
  co_return job->take();
}

// Registers an Asio I/O object (anything with cancel()) with the current task while the guard
// lives: aborting the task cancels the object's pending operations on the task's strand.
template <class Io>
class AbortCanceller final : public detail::IoCanceller {
 public:
  AbortCanceller(detail::FiberCore* f, Io& io) : fiber_(f), io_(&io) {
    if (fiber_) {
      fiber_->add_ref();
      fiber_->add_io(this);
    }
  }
  AbortCanceller(const AbortCanceller&) = delete;
  AbortCanceller& operator=(const AbortCanceller&) = delete;
  ~AbortCanceller() {
    if (fiber_) {
      fiber_->remove_io(this);
      fiber_->release();
    }
  }
  void cancel_io() override {
    boost::system::error_code ignored;
    if constexpr (requires(Io & i, boost::system::error_code & e) { i.cancel(e); }) {
      io_->cancel(ignored);
    } else {
      io_->cancel();
    }
  }

 private:
  detail::FiberCore* fiber_;
  Io* io_;
};

template <class Io>
awaitable<std::unique_ptr<AbortCanceller<Io>>> cancel_on_abort(Io& io) {
  auto* f = detail::fiber_of_executor(co_await asio::this_coro::executor);
  co_return std::make_unique<AbortCanceller<Io>>(f, io);
}

// Awaits `op` (an operation on `io`) with `io` registered for cancellation: the form for I/O
// waited in a select branch or under with_timeout. An aborted task does not start the operation
// (TaskAborted at once); one already running that the abort cancels answers as the operation
// does, so what it completed with (bytes read) is never lost.
template <class Io, class T>
awaitable<T> cancellable(Io& io, awaitable<T> op) {
  detail::throw_if_cancelled(detail::fiber_of_executor(co_await asio::this_coro::executor));
  auto guard = co_await cancel_on_abort(io);
  co_return co_await std::move(op);
}

// The calling task's abort, for a wait that runs outside the task (on a strand of its own, on
// another thread) and must end once the task is aborted, even when the abort landed before the
// wait began. Empty outside a task. It does not own the task: read it only while the task awaits
// the wait that holds it (the task's frame, and so its fiber, lives until then).
class AbortProbe {
 public:
  AbortProbe() = default;
  explicit AbortProbe(const detail::FiberCore* f) noexcept : f_(f) {}
  // The task was aborted and has no shield scope open.
  bool raised() const noexcept { return f_ && f_->is_cancelled(); }

 private:
  const detail::FiberCore* f_ = nullptr;
};

// The probe of the calling task (an empty one outside a task).
inline awaitable<AbortProbe> abort_probe() {
  const auto ex = co_await asio::this_coro::executor;
  AbortProbe probe(detail::fiber_of_executor(ex));
  co_return probe;
}

// Shield scope. An aborted task ends every wait at once with TaskAborted, from its current one
// to every later one. Code that must run to its end all the same (the clean-up after an abort:
// closing a stream, writing down what a peer was told) runs its body through `shielded`: inside,
// waits of the runtime and of the transport go on as if no abort had come (a wait's own deadline
// still holds), and the abort takes effect again at the first wait after the scope. Keep a
// shielded body short and bounded: nothing can stop it. Scopes nest.
template <class T>
awaitable<T> shielded(awaitable<T> body) {
  struct Scope {
    detail::FiberCore* f;
    explicit Scope(detail::FiberCore* fiber) noexcept : f(fiber) {
      if (f) f->shields.fetch_add(1, std::memory_order_seq_cst);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (f) f->shields.fetch_sub(1, std::memory_order_seq_cst);
    }
  };
  Scope scope(detail::fiber_of_executor(co_await asio::this_coro::executor));
  co_return co_await std::move(body);
}

}  // namespace vantrel::rt
