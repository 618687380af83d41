/*
 * Steps the clock to now, else by one count, carrying a full counter into time.
 */
#include "vantrel/sync/clock.hpp"

namespace vantrel::sync {

ClockStamp clock_tick(std::uint64_t time, std::uint32_t counter, std::uint64_t now) noexcept {
  if (now > time) return {now, 0};
  if (counter == UINT32_MAX) return {add_saturating(time, 1), 0};
  return {time, counter + 1};
}

}  // namespace vantrel::sync
