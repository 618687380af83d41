/*
 * Finds the monitor that shares the largest area with a window. The running best begins as
 * `start`, so a caller can carry a choice from one list to the next.
 */
#include "vantrel/proto/desktop/monitor_choice.hpp"

#include <algorithm>
#include <limits>

namespace vantrel::proto {

std::int64_t overlap_area(const MonitorRect& a, const MonitorRect& b) noexcept {
  // Widened before adding, so an edge past the 32-bit range does not overflow.
  const std::int64_t a_right = std::int64_t{a.x} + a.width;
  const std::int64_t b_right = std::int64_t{b.x} + b.width;
  const std::int64_t a_bottom = std::int64_t{a.y} + a.height;
  const std::int64_t b_bottom = std::int64_t{b.y} + b.height;
  const std::int64_t w = std::min(a_right, b_right) - std::max<std::int64_t>(a.x, b.x);
  const std::int64_t h = std::min(a_bottom, b_bottom) - std::max<std::int64_t>(a.y, b.y);
  // Tested before multiplying: for rectangles apart on both axes, two negative lengths would give
  // a positive area.
  if (w <= 0 || h <= 0) return 0;
  // Both overlaps can approach 2^32, whose product does not fit: saturate instead.
  if (w > std::numeric_limits<std::int64_t>::max() / h)
    return std::numeric_limits<std::int64_t>::max();
  return w * h;
}

MonitorChoice largest_overlap_monitor(std::span<const MonitorRect> monitors, MonitorChoice start,
                                      const MonitorRect& window) noexcept {
  MonitorChoice choice = start;
  for (const MonitorRect& m : monitors) {
    const std::int64_t area = overlap_area(window, m);
    if (area <= 0) continue;
    // An equal area replaces the choice, so the last of several tied monitors wins.
    if (choice.area > area) continue;
    choice = MonitorChoice{area, m};
  }
  return choice;
}

}  // namespace vantrel::proto
