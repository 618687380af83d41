#pragma once
// The one time source of the core: wall time in Unix milliseconds and seconds, and monotonic
// time since the clock was made. Shared, read-only, usable from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vantrel::proto {

// Seconds plus nanoseconds (below 1,000,000,000).
struct ClockDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const ClockDuration&, const ClockDuration&) = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::string debug() const = 0;
  // Milliseconds since 1970-01-01 00:00:00 UTC; 0 before 1970; saturating.
  virtual std::uint64_t now_unix_millis() const = 0;
  // Monotonic time since the clock's origin; never negative, never decreasing.
  virtual ClockDuration elapsed() const = 0;
  // Whole seconds since 1970: now_unix_millis() / 1000.
  std::uint64_t now_unix_secs() const { return now_unix_millis() / 1000; }
};

// Wall time from seconds (negative before 1970) and nanoseconds since the Unix epoch.
std::uint64_t unix_millis_from_wall(std::int64_t secs, std::uint32_t nanos) noexcept;

class SystemClock final : public Clock {
 public:
  SystemClock() : origin_(std::chrono::steady_clock::now()) {}
  std::string debug() const override;
  std::uint64_t now_unix_millis() const override;
  ClockDuration elapsed() const override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

// A new SystemClock whose origin is now, already shared.
std::shared_ptr<const Clock> system_clock_new();

// A clock for tests: wall time is set by hand; monotonic time advances with it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t unix_millis = 0) : millis_(unix_millis) {}
  std::string debug() const override;
  std::uint64_t now_unix_millis() const override { return millis_.load(); }
  ClockDuration elapsed() const override;
  void set_unix_millis(std::uint64_t m) { millis_.store(m); }
  void set_unix_secs(std::uint64_t s) { millis_.store(s * 1000); }
  void advance_millis(std::uint64_t d) {
    millis_.fetch_add(d);
    elapsed_ms_.fetch_add(d);
  }

 private:
  std::atomic<std::uint64_t> millis_;
  std::atomic<std::uint64_t> elapsed_ms_{0};
};

}  // namespace vantrel::proto
