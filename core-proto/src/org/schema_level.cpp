/*
 * Turns 8 to 11 into a SchemaLevel; 7 or 12 gives nullopt.
 */
#include "vantrel/proto/org/schema_level.hpp"

namespace vantrel::proto {

std::optional<SchemaLevel> schema_level_from_number(unsigned n) noexcept {
  if (n < 8 || n > 11) return std::nullopt;
  return static_cast<SchemaLevel>(n);
}

}  // namespace vantrel::proto
