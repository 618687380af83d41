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

// Threads for blocking jobs: grows on demand up to a cap, idle threads leave after a while.
class BlockingPool {
 public:
  BlockingPool(RuntimeCore* rt, std::size_t cap, std::chrono::nanoseconds idle);
  ~BlockingPool();
  bool submit(std::move_only_function<void()> job);
  // Refuses new jobs, runs the queued ones to their end and joins every thread.
  void shutdown();
  std::size_t threads();

 private:
  struct Slot {
    std::thread thread;
    bool exited = false;
  };
  void worker_main(Slot* slot);
  void reap_locked();

  RuntimeCore* rt_;
  std::size_t cap_;
  std::chrono::nanoseconds idle_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_threads_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
  std::list<Slot> slots_;
};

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

  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  std::unordered_set<FiberCore*> tasks;
  std::vector<std::thread> workers;
  BlockingPool pool;
  std::shared_ptr<TimeSource> time;
  // Declared last, destroyed first: frames still queued in it finish their tasks on destruction.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  SteadyTime* steady = nullptr;
};

}  // namespace vantrel::rt::detail
