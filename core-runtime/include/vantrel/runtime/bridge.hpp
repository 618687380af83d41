#pragma once
// Running an awaitable to completion from synchronous code.
//
// block_on_in_runtime(handle, op): from any thread. On a worker of the runtime it first starts a
// stand-in worker, so the runtime keeps N threads serving while this one blocks; the stand-in
// leaves when the call returns. block_on(handle, op): the blocking twins' form, for the main
// thread, blocking-pool threads and plain threads; on a worker it is a fatal error. Both are
// fatal on a thread that is already inside one of them. The output comes back unchanged: the
// value, or what the awaitable threw, rethrown.

#include <exception>
#include <optional>
#include <source_location>
#include <utility>

#include "vantrel/runtime/runtime.hpp"

namespace vantrel::rt {

namespace detail {

// A programming error: panics with "vantrel runtime: fatal: " and `message`.
[[noreturn]] void fatal(const char* message,
                        std::source_location where = std::source_location::current()) noexcept;
bool on_worker_thread() noexcept;

// Marks the calling thread as inside a bridge call; fatal when it already is.
class BridgeScope {
 public:
  BridgeScope();
  ~BridgeScope();
  BridgeScope(const BridgeScope&) = delete;
  BridgeScope& operator=(const BridgeScope&) = delete;
};

// An extra worker thread of the runtime for as long as it lives.
class StandInWorker {
 public:
  explicit StandInWorker(RuntimeCore* rt);
  ~StandInWorker();
  StandInWorker(const StandInWorker&) = delete;
  StandInWorker& operator=(const StandInWorker&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

template <class T>
T drive(const Handle& h, awaitable<T> op) {
  // Started on the shared queue: this thread is about to block.
  auto st = start_task<T>(h.core(), "block_on", std::move(op), false, false);
  TaskHandle<T> task(st);
  auto r = task.join_blocking();
  if (!r) {
    if (r.error() == JoinError::Failed) {
      if (auto e = task.take_exception()) std::rethrow_exception(e);
    }
    if (r.error() == JoinError::Shutdown) throw RuntimeGone{};
    throw TaskAborted{};
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace detail

template <class T>
T block_on(const Handle& h, awaitable<T> op) {
  if (detail::on_worker_thread()) {
    detail::fatal("block_on called on a runtime worker thread (use block_on_in_runtime)");
  }
  detail::BridgeScope scope;
  return detail::drive(h, std::move(op));
}

template <class T>
T block_on_in_runtime(const Handle& h, awaitable<T> op) {
  detail::BridgeScope scope;
  std::optional<detail::StandInWorker> stand_in;
  if (detail::on_worker_thread()) stand_in.emplace(h.core());
  return detail::drive(h, std::move(op));
}

}  // namespace vantrel::rt
