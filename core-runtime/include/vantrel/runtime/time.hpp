#pragma once
// Time for tasks: sleeps, deadlines and intervals, read from the runtime's time source (the
// steady clock, or a ManualTime that tests advance by hand).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vantrel/proto/clock.hpp"
#include "vantrel/runtime/asio.hpp"
#include "vantrel/runtime/detail/core.hpp"
#include "vantrel/runtime/detail/deferred.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Adds without overflowing: a duration past the end of time gives the last instant.
Instant saturating_add(Instant t, Duration d) noexcept;

namespace detail {

// The pending sleeps of one time source, ordered by deadline, then by arrival.
class TimerQueue final : public WaitOwner {
 public:
  explicit TimerQueue(TimeSource& source) : source_(source) {}
  bool cancel_waiter(WaitOp* op) override;
  // Under the lock: ready when the deadline has passed, else queued.
  bool arm(WaitOp& op, Instant deadline);
  // Completes every op whose deadline is at or before `now`, in deadline order.
  void fire_due(Instant now);
  // Takes out the earliest op due at or before `limit`, its value set; the caller finishes it.
  std::optional<std::pair<Instant, WaitOp*>> take_next(Instant limit);
  std::optional<Instant> earliest();
  std::size_t size();

 private:
  using Key = std::pair<Instant, std::uint64_t>;
  TimeSource& source_;
  std::map<Key, WaitOp*> ops_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace detail

// Where timers read the time. Implementations: the runtime's steady clock, ManualTime.
class TimeSource {
 public:
  TimeSource() : timers_(*this) {}
  virtual ~TimeSource() = default;
  TimeSource(const TimeSource&) = delete;
  TimeSource& operator=(const TimeSource&) = delete;

  virtual Instant now() const = 0;
  detail::TimerQueue& timers() noexcept { return timers_; }

  // Called (possibly under the timer queue's lock) when a sleep with a new earliest deadline
  // was queued.
  virtual void earliest_changed() {}

 private:
  detail::TimerQueue timers_;
};

// A time source for tests, and a proto::Clock on the same time: it moves only when advanced.
// Its instants count from the steady clock's epoch.
class ManualTime final : public TimeSource, public proto::Clock {
 public:
  explicit ManualTime(std::uint64_t unix_millis = 0) : unix_base_ms_(unix_millis) {}

  Instant now() const override { return Instant(Duration(offset_.load())); }
  // Moves time forward by `d`, completing the due sleeps in deadline order: while each one
  // completes, now() reads its deadline.
  void advance(Duration d);
  // The number of sleeps waiting for this time source.
  std::size_t pending_timers() { return timers().size(); }

  std::string debug() const override;
  std::uint64_t now_unix_millis() const override;
  proto::ClockDuration elapsed() const override;

 private:
  std::uint64_t unix_base_ms_;
  std::atomic<Duration::rep> offset_{0};
  std::mutex advance_m_;
};

// Waits until the time source reads `deadline` or later.
awaitable<void> sleep_until(Instant deadline);
// Waits for `d` from now.
awaitable<void> sleep(Duration d);
// The current time of the calling thread's (or task's) runtime.
Instant now();

enum class FirstTick { Now, AfterPeriod };
// What a late interval does with the ticks it missed: `Burst` completes them at once, one after
// another, keeping the original schedule; `Delay` ticks once and schedules the next tick one
// period after that late tick.
enum class MissedTicks { Burst, Delay };

class Interval {
 public:
  Interval(TimeSource& source, Duration period, FirstTick first, MissedTicks missed);
  // Waits for the next tick; answers the instant it was scheduled for.
  awaitable<Instant> tick();
  Duration period() const noexcept { return period_; }
  Instant next_deadline() const noexcept { return next_; }

 private:
  TimeSource* source_;
  Duration period_;
  Instant next_;
  MissedTicks missed_;
};

// An interval on the calling thread's runtime. The period must be positive.
Interval interval(Duration period, FirstTick first = FirstTick::Now, MissedTicks missed = MissedTicks::Burst);
Interval interval(const Handle& rt, Duration period, FirstTick first = FirstTick::Now,
                  MissedTicks missed = MissedTicks::Burst);

}  // namespace vantrel::rt
