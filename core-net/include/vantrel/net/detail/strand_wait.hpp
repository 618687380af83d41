#pragma once
// Waiting on a strand: the one waiting primitive of the transport. State that waiters look at
// lives on a strand; a wait runs there as its own coroutine, parks a timer (expiring at the
// deadline) in a waiter list, and is woken by cancelling that timer when the state changes.
// Everything touching the list or the timers runs on the strand, so nothing races.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/runtime/asio.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::net::quic::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// The waiters of one piece of state. Only touched on its strand.
class WaiterList {
 public:
  void wake_all() {
    for (auto* t : timers_) t->cancel();
  }
  void add(asio::steady_timer* t) { timers_.push_back(t); }
  void remove(asio::steady_timer* t) { std::erase(timers_, t); }
  bool empty() const { return timers_.empty(); }

 private:
  std::vector<asio::steady_timer*> timers_;
};

enum class WaitOutcome { Ready, TimedOut, Cancelled };

// Cancellation of the waits of one handle: `cancel` bumps the count, and a wait that began
// before (it noted the count when it was called) ends as Cancelled at its next check, before it
// looks at the state, so it takes nothing.
class CancelCount {
 public:
  std::uint64_t now() const noexcept { return n_.load(std::memory_order_acquire); }
  void bump() noexcept { n_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

// Where a wait stands against its cancellers: the handle's count as it began, and the abort of
// the task that waits (an abort that landed before the wait began ends it too, where the count
// alone would miss it).
struct CancelPoint {
  const CancelCount* count = nullptr;
  std::uint64_t seen = 0;
  rt::AbortProbe abort{};
  bool cancelled() const noexcept { return (count && count->now() != seen) || abort.raised(); }
  // After the wait, on the caller's side: a wait of an aborted task that took nothing unwinds
  // instead of answering as timed out. What a wait completed with is handed back.
  template <class R>
  void end_if_aborted(const R& result) const {
    if (!result && abort.raised()) throw rt::TaskAborted{};
  }
};

// The cancel point of a wait that begins now in the calling coroutine.
inline asio::awaitable<CancelPoint> cancel_point(const CancelCount& count) {
  const std::uint64_t seen = count.now();
  auto probe = co_await rt::abort_probe();
  CancelPoint point{&count, seen, std::move(probe)};
  co_return point;
}

// On the strand: waits until `ready()` holds or the deadline passes, or the cancel point is
// passed. `ready` is re-checked after every wake-up of `list`.
template <class Ready>
asio::awaitable<WaitOutcome> wait_until(
    Strand& strand, WaiterList& list, std::optional<std::chrono::steady_clock::time_point> deadline,
    Ready ready, CancelPoint cancel = {}) {
  asio::steady_timer timer(strand);
  for (;;) {
    if (cancel.cancelled()) co_return WaitOutcome::Cancelled;
    if (ready()) co_return WaitOutcome::Ready;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return WaitOutcome::TimedOut;
    timer.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
    list.add(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    list.remove(&timer);
  }
}

// Runs `body` on `strand` and resumes the caller on its own executor with the result. Bodies
// are coroutines that take everything they use as parameters (copied into their frame), never
// as lambda captures: the closure of a lambda coroutine does not live as long as its frame.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> body) {
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace vantrel::net::quic::detail
