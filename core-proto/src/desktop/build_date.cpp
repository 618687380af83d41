#include "vantrel/proto/desktop/build_date.hpp"

#include <fmt/core.h>

namespace vantrel::config {

std::optional<std::string> build_date_text(std::uint64_t seconds) {
  constexpr std::uint64_t kYear10000 = 253402300800;
  if (seconds >= kYear10000) return std::nullopt;
  // Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year eras from
  // 0000-03-01 so that the leap day is the last day of its year.
  const std::uint64_t z = seconds / 86400 + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::optional<std::string> this_build_date() {
#ifdef VANTREL_BUILD_EPOCH
  return build_date_text(static_cast<std::uint64_t>(VANTREL_BUILD_EPOCH));
#else
  return std::nullopt;
#endif
}

}  // namespace vantrel::config
