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

class BlockingPool;

// The awaited job a worker's handler held (at most one), and the pool it belongs to; `pool` is
// set only while the thread runs the worker loop, which takes the job after each handler.
struct HeldJob {
  BlockingPool* pool = nullptr;
  std::move_only_function<void()> job;
};
HeldJob& held_job() noexcept;
// Hands the calling worker's held job to the pool: for a worker about to block inside a handler.
void release_held_job() noexcept;

// Threads for blocking jobs: grows on demand up to a cap, idle threads leave after a while.
class BlockingPool {
 public:
  BlockingPool(RuntimeCore* rt, std::size_t cap, std::chrono::nanoseconds idle);
  ~BlockingPool();
  bool submit(std::move_only_function<void()> job);
  // A job whose result a task awaits. Submitted from a runtime worker that runs the worker loop,
  // it is held by that worker until the current handler returns (see run_held); from anywhere
  // else it is submitted.
  bool submit_awaited(std::move_only_function<void()> job);
  // Refuses new jobs, runs the queued ones to their end and joins every thread.
  void shutdown();
  std::size_t threads();

  // The worker side of a held job. A worker that finds nothing else to run takes one of the
  // cap's places (begin_inline; false when the cap is reached) and runs the job itself, then
  // gives the place back (end_inline). Otherwise it hands the job over to the pool's threads;
  // once the pool is stopping (its threads may be gone) the worker runs it anyway: an accepted
  // job always runs.
  bool begin_inline();
  void end_inline();
  void hand_over(std::move_only_function<void()> job);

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
  // Jobs running on workers (held jobs run inline); they count against the cap with the threads.
  std::size_t inline_ = 0;
  bool stopping_ = false;
  // stopping_ for submit_awaited, which reads it without the lock (set under it).
  std::atomic<bool> stopping_seen_{false};
  std::list<Slot> slots_;
};

// Runs `job` as a blocking job on the calling thread (the thread counts as a pool thread
// meanwhile); nothing it throws escapes.
void run_as_blocking(std::move_only_function<void()>& job) noexcept;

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
  // One worker's loop: runs handlers, and the job a handler held, until the io_context stops.
  void run_worker();
  // The job the calling worker's last handler held: run here when nothing else is ready and
  // another worker is waiting for work, handed to the pool otherwise.
  void run_held(std::move_only_function<void()> job);

  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  std::unordered_set<FiberCore*> tasks;
  std::vector<std::thread> workers;
  // Set before the workers start: a worker holds awaited jobs only when it is not the only one.
  std::size_t worker_count = 0;
  // Workers inside the io_context's run_one (waiting for work or running a handler). A worker
  // runs a held job only while another one is in there, so at least one worker always serves
  // the io_context.
  std::atomic<std::size_t> waiting{0};
  BlockingPool pool;
  std::shared_ptr<TimeSource> time;
  // Declared last, destroyed first: frames still queued in it finish their tasks on destruction.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  SteadyTime* steady = nullptr;
};

}  // namespace vantrel::rt::detail
