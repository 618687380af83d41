/*
 * Turns Unix seconds into a YYYY-MM-DD date in UTC, and does so for the build's own time when
 * VANTREL_BUILD_EPOCH is defined.
 */
#include "vantrel/proto/desktop/build_date.hpp"

#include <fmt/core.h>

#include "vantrel/proto/text/civil.hpp"

namespace vantrel::config {

namespace civil = proto::civil;

std::optional<std::string> build_date_text(std::uint64_t seconds) {
  // The first second of year 10000, refused because the text has room for four year digits.
  constexpr std::uint64_t kYear10000 = 253402300800;
  if (seconds >= kYear10000) return std::nullopt;
  const civil::CivilDate date = civil::civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::optional<std::string> this_build_date() {
#ifdef VANTREL_BUILD_EPOCH
  return build_date_text(static_cast<std::uint64_t>(VANTREL_BUILD_EPOCH));
#else
  return std::nullopt;
#endif
}

}  // namespace vantrel::config
