#include "vantrel/runtime/bridge.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_thread_info.hpp>
#include <boost/asio/detail/thread_context.hpp>

#include "runtime_core.hpp"
#include "vantrel/proto/base/panic.hpp"

namespace vantrel::rt::detail {

void fatal(const char* message, std::source_location where) noexcept {
  char text[256];
  std::snprintf(text, sizeof text, "vantrel runtime: fatal: %s", message);
  proto::panic(text, where);
}

bool on_worker_thread() noexcept { return thread_state().kind == ThreadKind::Worker; }

BridgeScope::BridgeScope() {
  auto& ts = thread_state();
  if (ts.in_bridge) fatal("blocking bridge entered again on a thread that is already inside one");
  ts.in_bridge = true;
}

BridgeScope::~BridgeScope() { thread_state().in_bridge = false; }

struct StandInWorker::Impl {
  std::atomic<bool> stop{false};
  std::thread thread;
};

namespace {
// Work this worker queued for itself (waiters it woke, tasks it spawned) runs only once the
// current handler returns; a worker about to block hands it to the shared queue, where the other
// workers and the stand-in take it. This reaches into Asio 1.74's scheduler: the private queue
// of the calling thread and the public post_deferred_completions.
void hand_over_private_queue(asio::io_context& io) {
  namespace ad = boost::asio::detail;
  auto& sched = asio::use_service<ad::scheduler>(io);
  auto* info = static_cast<ad::scheduler_thread_info*>(
      ad::thread_context::thread_call_stack::contains(&sched));
  if (!info) return;
  ad::op_queue<ad::scheduler_operation> ops;
  while (ad::scheduler_operation* op = info->private_op_queue.front()) {
    info->private_op_queue.pop();
    ops.push(op);
    // The op's work moves from this thread's private count to the shared one.
    --info->private_outstanding_work;
    sched.work_started();
  }
  sched.post_deferred_completions(ops);
}
}  // namespace

StandInWorker::StandInWorker(RuntimeCore* rt) : impl_(new Impl) {
  // An awaited job this worker's handler queued is among them: the bridge call may await it.
  hand_over_private_queue(rt->io);
  impl_->thread = std::thread([rt, impl = impl_] {
    thread_state() = ThreadState{rt, ThreadKind::Worker, false};
    while (!impl->stop.load(std::memory_order_acquire)) {
      if (rt->io.stopped()) break;
      rt->io.run_one_for(std::chrono::milliseconds(5));
    }
    thread_state() = ThreadState{};
  });
}

StandInWorker::~StandInWorker() {
  impl_->stop.store(true, std::memory_order_release);
  impl_->thread.join();
  delete impl_;
}

}  // namespace vantrel::rt::detail
