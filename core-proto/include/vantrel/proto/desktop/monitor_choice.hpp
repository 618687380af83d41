#pragma once
// Which monitor a new window opens on when no monitor's work area holds the main window's centre:
// the one whose work area overlaps the main window the most.

#include <cstdint>
#include <span>

namespace vantrel::proto {

// Physical pixels; the right edge is x + width, the bottom edge y + height.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

struct MonitorChoice {
  std::int64_t area = 0;
  MonitorRect monitor;
  friend bool operator==(const MonitorChoice&, const MonitorChoice&) = default;
};

// The overlap area of two rectangles in 64-bit arithmetic; 0 when they only touch or are apart,
// the largest int64 when the product would not fit.
std::int64_t overlap_area(const MonitorRect& a, const MonitorRect& b) noexcept;

// Folds `monitors` (those after the start choice, in the system's order) into `start`: a monitor
// with an overlap at least the current choice's replaces it, so a tie goes to the later monitor.
MonitorChoice largest_overlap_monitor(std::span<const MonitorRect> monitors, MonitorChoice start,
                                      const MonitorRect& window) noexcept;

}  // namespace vantrel::proto
