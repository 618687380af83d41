/*
 * Supplies wall time in Unix milliseconds and elapsed time as seconds plus nanoseconds.
 * SystemClock reads the realtime clock for the first and measures the second on the steady clock
 * from origin_, so setting the wall clock does not disturb elapsed time. ManualClock answers from
 * stored millisecond counters instead.
 */
#include "vantrel/proto/base/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace vantrel::proto {

std::uint64_t unix_millis_from_wall(std::int64_t secs, std::uint32_t nanos) noexcept {
  // Times before 1970 have no unsigned form and read as 0.
  if (secs < 0) return 0;
  const auto s = static_cast<std::uint64_t>(secs);
  const std::uint64_t sub = nanos / 1000000u;
  // The bound is divided instead of multiplying s, so the test itself cannot overflow. In range, 1
  // s and 999999999 ns give 1999.
  if (s > (UINT64_MAX - sub) / 1000u) return UINT64_MAX;  // saturate instead of wrapping
  return s * 1000u + sub;
}

std::string SystemClock::debug() const {
  const auto d = origin_.time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return fmt::format("SystemClock {{ origin: {}.{:09}s }}", s.count(), ns.count());
}

std::uint64_t SystemClock::now_unix_millis() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_millis_from_wall(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

ClockDuration SystemClock::elapsed() const {
  const auto now = std::chrono::steady_clock::now();
  if (now <= origin_) return {};
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin_).count();
  // Splits total nanoseconds, so the second part stays below one billion.
  return {static_cast<std::uint64_t>(d / 1000000000), static_cast<std::uint32_t>(d % 1000000000)};
}

std::shared_ptr<const Clock> system_clock_new() { return std::make_shared<SystemClock>(); }

std::string ManualClock::debug() const {
  return fmt::format("ManualClock {{ unix_millis: {} }}", millis_.load());
}

ClockDuration ManualClock::elapsed() const {
  const std::uint64_t ms = elapsed_ms_.load();
  // 1500 ms becomes 1 s and 500000000 ns.
  return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
}

}  // namespace vantrel::proto
