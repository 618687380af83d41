#include "vantrel/runtime/bridge.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "runtime_core.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::rt::detail {

void fatal(const char* message) noexcept {
  std::fprintf(stderr, "vantrel runtime: fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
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

StandInWorker::StandInWorker(RuntimeCore* rt) : impl_(new Impl) {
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

std::size_t random_index(std::size_t n) noexcept {
  static thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

Strand new_strand(RuntimeCore* rt) { return asio::make_strand(rt->io); }

}  // namespace vantrel::rt::detail
