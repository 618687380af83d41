/*
 * Gives the epoch after the current one, staying at the 64-bit maximum instead of wrapping.
 */
#include "vantrel/proto/org/org_rotation.hpp"

#include <limits>

namespace vantrel::proto {

std::uint64_t next_rotation_epoch(const RotationState& s) noexcept {
  return s.epoch == std::numeric_limits<std::uint64_t>::max() ? s.epoch : s.epoch + 1;
}

}  // namespace vantrel::proto
