/*
 * Keeps waiting ops in a queue ordered by deadline and wakes them from one of two clocks. Sleeps
 * and interval ticks compute a deadline and suspend through TimerQueue::arm, which tells the
 * TimeSource when the earliest deadline changes. SteadyTime then arms an Asio timer on its strand,
 * whose handler fires what is due; ManualTime::advance takes and finishes ops itself while it
 * moves its clock.
 */
#include "vantrel/runtime/time.hpp"

#include <fmt/format.h>

#include "runtime_core.hpp"

namespace vantrel::rt {

Instant saturating_add(Instant t, Duration d) noexcept {
  if (d.count() <= 0) return t;
  // Compares with max() - d because t + d could overflow before the sum could be tested.
  if (t > Instant::max() - d) return Instant::max();
  return t + d;
}

namespace detail {

bool TimerQueue::cancel_waiter(WaitOp* op) {
  std::lock_guard lk(mutex);
  // An op already taken by fire_due or take_next is no longer linked and is theirs to finish.
  if (!op->linked) return false;
  ops_.erase(Key{op->deadline, op->seq});
  op->linked = false;
  return true;
}

// Takes no lock itself, so the caller must hold mutex. False means the deadline has already passed
// and the value is set, so there is nothing to wait for.
bool TimerQueue::arm(WaitOp& op, Instant deadline) {
  if (deadline <= source_.now()) {
    static_cast<ValueOp<Unit>&>(op).value.emplace();
    return false;
  }
  op.deadline = deadline;
  // The sequence number keeps equal deadlines apart as keys and fires them in the order they were
  // armed.
  op.seq = next_seq_++;
  auto [it, inserted] = ops_.emplace(Key{deadline, op.seq}, &op);
  op.linked = true;
  if (it == ops_.begin()) source_.earliest_changed();
  return true;
}

void TimerQueue::fire_due(Instant now) {
  Deferred d;
  std::lock_guard lk(mutex);
  while (!ops_.empty() && ops_.begin()->first.first <= now) {
    WaitOp* op = ops_.begin()->second;
    ops_.erase(ops_.begin());
    op->linked = false;
    complete<Unit>(d, op, Unit{});
  }
  // `d` finishes the ops after the lock is released (destroyed in reverse order).
}

std::optional<std::pair<Instant, WaitOp*>> TimerQueue::take_next(Instant limit) {
  std::lock_guard lk(mutex);
  if (ops_.empty() || ops_.begin()->first.first > limit) return std::nullopt;
  WaitOp* op = ops_.begin()->second;
  Instant at = ops_.begin()->first.first;
  ops_.erase(ops_.begin());
  op->linked = false;
  static_cast<ValueOp<Unit>*>(op)->value.emplace();
  return std::pair{at, op};
}

std::optional<Instant> TimerQueue::earliest() {
  std::lock_guard lk(mutex);
  if (ops_.empty()) return std::nullopt;
  return ops_.begin()->first.first;
}

std::size_t TimerQueue::size() {
  std::lock_guard lk(mutex);
  return ops_.size();
}

// ---- steady clock driver ----

SteadyTime::SteadyTime(asio::io_context& io) : strand_(asio::make_strand(io)) { timer_.emplace(*strand_); }

void SteadyTime::earliest_changed() {
  // Posted rather than called: rearm locks the queue's mutex through earliest(), and the timer is
  // used on the strand.
  if (!stopped_) asio::post(*strand_, [this] { rearm(); });
}

void SteadyTime::stop() {
  // Called once no worker runs any more, before the io_context goes.
  stopped_ = true;
  timer_.reset();
  strand_.reset();
}

void SteadyTime::rearm() {
  if (stopped_ || !timer_) return;
  auto first = timers().earliest();
  if (!first) return;
  if (*first == armed_) return;
  armed_ = *first;
  // Moving the expiry cancels the earlier wait, but its handler may already be queued without an
  // error; the outdated number makes it return.
  std::uint64_t gen = ++generation_;
  timer_->expires_at(*first);
  timer_->async_wait([this, gen](const boost::system::error_code& ec) {
    if (ec || gen != generation_ || stopped_) return;
    // This wait is over, so armed_ must not match a deadline any more, or rearm would take that
    // deadline as armed.
    armed_ = Instant::max();
    timers().fire_due(now());
    rearm();
  });
}

}  // namespace detail

// ---- ManualTime ----

void ManualTime::advance(Duration d) {
  std::lock_guard lk(advance_m_);
  Instant target = saturating_add(now(), d);
  // The clock stands at each deadline before its op is finished. From 0 ms, advance(10 ms) with
  // ops at 3 and 7 moves the clock to 3, 7 and then 10. The queue is read again each round, so ops
  // added meanwhile within the target are taken too.
  while (auto next = timers().take_next(target)) {
    offset_.store(next->first.time_since_epoch().count());
    detail::finish(next->second);
  }
  offset_.store(target.time_since_epoch().count());
}

std::string ManualTime::debug() const {
  return fmt::format("ManualTime({} ms)", now_unix_millis());
}

std::uint64_t ManualTime::now_unix_millis() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Duration(offset_.load())).count();
  return unix_base_ms_ + static_cast<std::uint64_t>(ms);
}

proto::ClockDuration ManualTime::elapsed() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Duration(offset_.load())).count();
  return proto::ClockDuration{static_cast<std::uint64_t>(ns / 1'000'000'000),
                              static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// ---- sleeps and intervals ----

namespace {
detail::RuntimeCore* core_for(detail::FiberCore* f) {
  detail::RuntimeCore* rt = f ? f->runtime : detail::current_core();
  if (!rt) throw RuntimeGone{};
  return rt;
}
}  // namespace

awaitable<void> sleep_until(Instant deadline) {
  auto* f = co_await detail::current_fiber();
  detail::throw_if_cancelled(f);
  TimeSource& ts = detail::time_of(core_for(f));
  auto r = co_await detail::suspend<detail::Unit>(
      ts.timers(), [&ts, deadline](detail::WaitOp& op) { return ts.timers().arm(op, deadline); });
  if (!r) throw TaskAborted{};
}

awaitable<void> sleep(Duration d) {
  auto* f = co_await detail::current_fiber();
  TimeSource& ts = detail::time_of(core_for(f));
  co_await sleep_until(saturating_add(ts.now(), d));
}

Instant now() { return detail::time_of(core_for(nullptr)).now(); }

// A period of zero or less becomes one unit of Duration, so that next_ can move forward.
Interval::Interval(TimeSource& source, Duration period, FirstTick first, MissedTicks missed)
    : source_(&source), period_(period.count() > 0 ? period : Duration(1)), missed_(missed) {
  Instant t = source.now();
  next_ = first == FirstTick::Now ? t : saturating_add(t, period_);
}

awaitable<Instant> Interval::tick() {
  Instant due = next_;
  auto* f = co_await detail::current_fiber();
  detail::throw_if_cancelled(f);
  if (source_->now() < due) {
    TimeSource* ts = source_;
    auto r = co_await detail::suspend<detail::Unit>(
        ts->timers(), [ts, due](detail::WaitOp& op) { return ts->timers().arm(op, due); });
    // next_ has not changed yet, so an aborted tick leaves the schedule as it was.
    if (!r) throw TaskAborted{};
  }
  Instant t = source_->now();
  // With a period of 10, a tick due at 20 but taken at 45 returns 20 either way. Burst sets next_
  // to 30, so the missed ticks follow without waiting; otherwise next_ is 55, a full period after
  // the late tick.
  if (missed_ == MissedTicks::Burst) {
    next_ = saturating_add(due, period_);
  } else {
    next_ = saturating_add(std::max(t, due), period_);
  }
  co_return due;
}

Interval interval(Duration period, FirstTick first, MissedTicks missed) {
  return Interval(detail::time_of(core_for(nullptr)), period, first, missed);
}

Interval interval(const Handle& rt, Duration period, FirstTick first, MissedTicks missed) {
  return Interval(rt.time(), period, first, missed);
}

}  // namespace vantrel::rt
