#pragma once
// The shared state behind Runtime and Handle.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vantrel/runtime/asio.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::rt::detail {

enum class ThreadKind { Plain = 0, Worker = 1, Blocking = 2, Entered = 3 };

struct ThreadState {
  RuntimeCore* rt = nullptr;
  ThreadKind kind = ThreadKind::Plain;
  bool in_bridge = false;
};
ThreadState& thread_state() noexcept;

// While it lives, the calling thread counts as a blocking-pool thread (a pool thread, or a worker
// running an awaited job's body); the thread's state before comes back when it ends.
class AsBlockingThread {
 public:
  AsBlockingThread() noexcept : saved_(thread_state()) {
    thread_state().kind = ThreadKind::Blocking;
  }
  ~AsBlockingThread() { thread_state() = saved_; }
  AsBlockingThread(const AsBlockingThread&) = delete;
  AsBlockingThread& operator=(const AsBlockingThread&) = delete;

 private:
  ThreadState saved_;
};

// Threads for blocking jobs: grows on demand up to a cap, idle threads leave after a while.
class BlockingPool {
 public:
  BlockingPool(RuntimeCore* rt, std::size_t cap, std::chrono::nanoseconds idle);
  ~BlockingPool();
  bool submit(std::move_only_function<void()> job);
  // Refuses new jobs, runs the queued ones to their end and joins every thread.
  void shutdown();
  std::size_t threads();

  // The worker side of an awaited job (RuntimeCore::run_awaited). A worker that runs the job
  // itself takes one of the cap's places (begin_inline; false when the cap is reached) and gives
  // it back after the body (end_inline). Otherwise it hands the job over to the pool's threads;
  // once the pool is stopping (its threads may be gone) the calling thread runs it: an accepted
  // job always runs.
  bool begin_inline();
  void end_inline();
  void hand_over(std::move_only_function<void()> job);
  bool stopping_seen() const noexcept { return stopping_seen_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::thread thread;
    bool exited = false;
  };
  void worker_main(Slot* slot);
  void reap_locked();
  // With `queue_` just grown: wakes an idle thread, or starts one while the queue holds more jobs
  // than idle threads and the cap allows.
  void dispatch_locked();

  RuntimeCore* rt_;
  std::size_t cap_;
  std::chrono::nanoseconds idle_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_threads_ = 0;
  std::size_t live_ = 0;
  // Awaited jobs running on workers; they count against the cap with the threads.
  std::size_t inline_ = 0;
  bool stopping_ = false;
  // stopping_ for submit_blocking, which reads it without the lock (set under it).
  std::atomic<bool> stopping_seen_{false};
  std::list<Slot> slots_;
};

// Runs `job` as a blocking job on the calling thread (the thread counts as a pool thread
// meanwhile); nothing it throws escapes.
void run_as_blocking(std::move_only_function<void()>& job) noexcept;
// An awaited job as the pool runs it: the body, then the wake, both on the pool thread.
std::move_only_function<void()> pool_form(std::shared_ptr<AwaitedJob> job);

// The runtime's steady clock: one Asio timer armed at the earliest pending deadline.
class SteadyTime final : public TimeSource {
 public:
  explicit SteadyTime(asio::io_context& io);
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void earliest_changed() override;
  void stop();

 private:
  void rearm();
  std::optional<Strand> strand_;
  std::optional<asio::steady_timer> timer_;
  Instant armed_ = Instant::max();
  std::uint64_t generation_ = 0;
  std::atomic<bool> stopped_{false};
};

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  explicit RuntimeCore(const RuntimeOptions& o);
  ~RuntimeCore();
  void start(std::size_t n);
  void shutdown();
  // One worker's loop: runs handlers until the io_context stops.
  void run_worker();
  // An awaited job queued by one of this worker's handlers, now run as a handler of its own:
  // the body runs here while another worker serves the io_context and the pool's cap has room,
  // and the task's wake then stays in this worker's queue; otherwise the pool runs it.
  void run_awaited(std::shared_ptr<AwaitedJob> job);

  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  std::unordered_set<FiberCore*> tasks;
  std::vector<std::thread> workers;
  // Set before the workers start: a worker runs awaited jobs only when it is not the only one.
  std::size_t worker_count = 0;
  // Workers inside the io_context's run (waiting for work or running a handler), less those
  // running an awaited job's body. A worker runs a body only while another one is counted, so
  // at least one worker always serves the io_context.
  std::atomic<std::size_t> waiting{0};
  BlockingPool pool;
  std::shared_ptr<TimeSource> time;
  // Declared last, destroyed first: frames still queued in it finish their tasks on destruction.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  SteadyTime* steady = nullptr;
};

}  // namespace vantrel::rt::detail
