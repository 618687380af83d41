#include "vantrel/runtime/runtime.hpp"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "runtime_core.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::rt {
namespace detail {

ThreadState& thread_state() noexcept {
  static thread_local ThreadState state;
  return state;
}

RuntimeCore* current_core() noexcept { return thread_state().rt; }

bool on_worker_of(RuntimeCore* rt) noexcept {
  const ThreadState& ts = thread_state();
  return ts.rt == rt && ts.kind == ThreadKind::Worker;
}

RuntimeCore::RuntimeCore(const RuntimeOptions& o)
    : pool(this, o.blocking_cap ? o.blocking_cap : 1, o.blocking_idle) {
  if (o.time) {
    time = o.time;
  } else {
    auto s = std::make_shared<SteadyTime>(io);
    steady = s.get();
    time = std::move(s);
  }
}

RuntimeCore::~RuntimeCore() {
  shutdown();
  if (steady) steady->stop();
}

void RuntimeCore::start(std::size_t n) {
  work.emplace(io.get_executor());
  worker_count = n;
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers.emplace_back([this] {
      thread_state() = ThreadState{this, ThreadKind::Worker, false};
      for (;;) {
        try {
          run_worker();
          break;
        } catch (const std::exception& e) {
          VANTREL_EVENT(log::Level::Error, "vantrel::rt", "handler_failed",
                        {"error", std::string_view(e.what())});
        } catch (...) {
          VANTREL_EVENT(log::Level::Error, "vantrel::rt", "handler_failed");
        }
      }
      thread_state() = ThreadState{};
    });
  }
}

void RuntimeCore::run_worker() {
  struct Counted {
    std::atomic<std::size_t>& n;
    explicit Counted(std::atomic<std::size_t>& c) : n(c) {
      n.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Counted() { n.fetch_sub(1, std::memory_order_seq_cst); }
  } counted(waiting);
  io.run();
}

namespace {
// An awaited job queued as a handler of its own. Destroyed unrun (the io_context stopped with
// it queued), it goes to the pool, which runs it on this thread once stopping: an accepted job
// always runs.
struct AwaitedHandler {
  RuntimeCore* rt;
  std::shared_ptr<AwaitedJob> job;
  AwaitedHandler(RuntimeCore* r, std::shared_ptr<AwaitedJob> j) : rt(r), job(std::move(j)) {}
  AwaitedHandler(AwaitedHandler&&) noexcept = default;
  AwaitedHandler& operator=(AwaitedHandler&&) = delete;
  ~AwaitedHandler() {
    if (job) rt->pool.hand_over(pool_form(std::move(job)));
  }
  void operator()() { rt->run_awaited(std::move(job)); }
};

// Takes this worker out of `waiting` while another worker stays counted.
bool leave_serving(std::atomic<std::size_t>& waiting) noexcept {
  std::size_t n = waiting.load(std::memory_order_seq_cst);
  do {
    if (n < 2) return false;
  } while (!waiting.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst));
  return true;
}
}  // namespace

void RuntimeCore::run_awaited(std::shared_ptr<AwaitedJob> job) {
  // The body runs outside every strand: the task's abort, its select siblings and with_timeout
  // stay free to run on the other workers meanwhile.
  if (!leave_serving(waiting)) {
    pool.hand_over(pool_form(std::move(job)));
    return;
  }
  if (!pool.begin_inline()) {
    waiting.fetch_add(1, std::memory_order_seq_cst);
    pool.hand_over(pool_form(std::move(job)));
    return;
  }
  {
    const AsBlockingThread as_blocking;
    job->run_body();
  }
  pool.end_inline();
  waiting.fetch_add(1, std::memory_order_seq_cst);
  // Back to a worker inside a handler: the task's next step is queued behind this handler, and
  // this worker takes it next.
  job->wake();
}

void RuntimeCore::shutdown() {
  std::vector<FiberCore*> live;
  {
    std::lock_guard lk(m);
    if (closed) return;
    closed = true;
    for (FiberCore* f : tasks) {
      f->add_ref();
      live.push_back(f);
    }
  }
  for (FiberCore* f : live) {
    f->cancel();
    f->release();
  }
  {
    // A task stuck in an operation nobody can cancel gets a grace period; its frame is
    // destroyed with the io_context after that.
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return tasks.empty(); });
  }
  pool.shutdown();
  work.reset();
  io.stop();
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  workers.clear();
  if (steady) steady->stop();
}

FiberCore* new_task_fiber(RuntimeCore* rt) {
  std::lock_guard lk(rt->m);
  if (rt->closed) return nullptr;
  auto* f = new FiberCore(rt, asio::make_strand(rt->io), nullptr);
  f->add_ref();  // the registry's reference
  rt->tasks.insert(f);
  return f;
}

void task_finished(RuntimeCore* rt, FiberCore* f) {
  bool erased;
  {
    std::lock_guard lk(rt->m);
    erased = rt->tasks.erase(f) > 0;
    if (rt->tasks.empty()) rt->cv.notify_all();
  }
  if (erased) f->release();
}

bool submit_blocking(RuntimeCore* rt, std::shared_ptr<AwaitedJob> job) {
  // From a worker's handler (never the only worker) the job is queued behind the handler, in
  // the worker's own queue: no thread is woken for it, and the worker runs it next.
  if (on_worker_of(rt) && rt->worker_count > 1 && !rt->pool.stopping_seen()) {
    asio::defer(rt->io, AwaitedHandler(rt, std::move(job)));
    return true;
  }
  return rt->pool.submit(pool_form(std::move(job)));
}

bool defers_locally() noexcept { return thread_state().kind != ThreadKind::Blocking; }

TimeSource& time_of(RuntimeCore* rt) {
  if (!rt) throw RuntimeGone{};
  return *rt->time;
}

void log_task_failed(const std::string& name, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  VANTREL_EVENT(log::Level::Error, "vantrel::rt", "task_failed", {"task", std::string_view(name)},
                {"error", std::string_view(what)});
}

// ---- fibers ----

FiberCore::FiberCore(RuntimeCore* rt, Strand s, FiberCore* parent_fiber)
    : runtime(rt), strand(std::move(s)), parent(parent_fiber) {
  if (parent) parent->add_ref();
}

FiberCore::~FiberCore() {
  if (parent) parent->release();
}

bool FiberCore::set_waiter(WaitOp* op) {
  std::lock_guard lk(m);
  if (is_cancelled()) return false;
  waiter = op;
  return true;
}

void FiberCore::clear_waiter(WaitOp* op) {
  std::lock_guard lk(m);
  if (waiter == op) waiter = nullptr;
}

namespace {
// Holds a reference to a fiber for as long as a posted job lives, run or not.
class FiberRef {
 public:
  explicit FiberRef(FiberCore* f) noexcept : f_(f) { f_->add_ref(); }
  FiberRef(const FiberRef& o) noexcept : f_(o.f_) { f_->add_ref(); }
  FiberRef(FiberRef&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  FiberRef& operator=(const FiberRef&) = delete;
  ~FiberRef() {
    if (f_) f_->release();
  }
  FiberCore* get() const noexcept { return f_; }

 private:
  FiberCore* f_;
};

void post_io_cancel(FiberCore* f) {
  asio::post(f->strand, [ref = FiberRef(f)] {
    FiberCore* fiber = ref.get();
    std::lock_guard lk(fiber->m);
    for (IoCanceller* io = fiber->io_head; io; io = io->next) io->cancel_io();
  });
}
}  // namespace

void FiberCore::cancel() {
  std::vector<FiberCore*> kids;
  {
    std::lock_guard lk(m);
    if (cancelled.exchange(true, std::memory_order_seq_cst)) return;
    // Inside a shield scope the cancel only stays noted: the waits after the scope see it.
    if (shields.load(std::memory_order_seq_cst) > 0) return;
    if (waiter && waiter->owner->cancel_waiter(waiter)) {
      WaitOp* op = waiter;
      waiter = nullptr;
      op->resume();
    }
    for (FiberCore* c : children) {
      c->add_ref();
      kids.push_back(c);
    }
  }
  for (FiberCore* c : kids) {
    c->cancel();
    c->release();
  }
  post_io_cancel(this);
}

void FiberCore::add_child(FiberCore* child) {
  bool cancel_now;
  {
    std::lock_guard lk(m);
    children.push_back(child);
    cancel_now = is_cancelled();
  }
  if (cancel_now) child->cancel();
}

void FiberCore::remove_child(FiberCore* child) {
  std::lock_guard lk(m);
  std::erase(children, child);
}

void FiberCore::add_io(IoCanceller* io) {
  bool cancel_now;
  {
    std::lock_guard lk(m);
    io->prev = nullptr;
    io->next = io_head;
    if (io_head) io_head->prev = io;
    io_head = io;
    cancel_now = is_cancelled();
  }
  if (cancel_now) post_io_cancel(this);
}

void FiberCore::remove_io(IoCanceller* io) {
  std::lock_guard lk(m);
  if (io->prev)
    io->prev->next = io->next;
  else
    io_head = io->next;
  if (io->next) io->next->prev = io->prev;
  io->prev = io->next = nullptr;
}

}  // namespace detail

// ---- Runtime, Handle ----

namespace {
// The processors this process may run on (its affinity mask), else the hardware's threads.
std::size_t usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<detail::RuntimeCore>(options)) {
  core_->start(options.workers ? options.workers : usable_processors());
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() { core_->shutdown(); }

std::size_t Runtime::workers() const noexcept { return core_->workers.size(); }

std::optional<Handle> Handle::current() {
  detail::RuntimeCore* rt = detail::current_core();
  if (!rt) return std::nullopt;
  auto sp = rt->weak_from_this().lock();
  if (!sp) return std::nullopt;
  return Handle(std::move(sp));
}

bool Handle::spawn_blocking_detached(std::move_only_function<void()> job) const {
  return core_->pool.submit(std::move(job));
}

std::size_t Handle::blocking_threads() const { return core_->pool.threads(); }

asio::io_context& Handle::io_context() const { return core_->io; }

TimeSource& Handle::time() const { return *core_->time; }

bool Handle::is_shut_down() const {
  std::lock_guard lk(core_->m);
  return core_->closed;
}

Handle::EnterGuard::EnterGuard(detail::RuntimeCore* rt) {
  auto& ts = detail::thread_state();
  prev_ = ts.rt;
  prev_kind_ = static_cast<int>(ts.kind);
  ts.rt = rt;
  if (ts.kind == detail::ThreadKind::Plain) ts.kind = detail::ThreadKind::Entered;
}

Handle::EnterGuard::~EnterGuard() {
  auto& ts = detail::thread_state();
  ts.rt = prev_;
  ts.kind = static_cast<detail::ThreadKind>(prev_kind_);
}

// ---- TaskSet ----

void TaskSet::keep(std::shared_ptr<detail::TaskBase> t) {
  std::lock_guard lk(m_);
  std::erase_if(tasks_, [](const std::shared_ptr<detail::TaskBase>& x) { return x->is_done(); });
  tasks_.push_back(std::move(t));
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskBase>> all;
  {
    std::lock_guard lk(m_);
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t->fiber) t->fiber->cancel();
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lk(m_);
  return tasks_.size();
}

}  // namespace vantrel::rt
