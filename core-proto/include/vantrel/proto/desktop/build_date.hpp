#pragma once
// The build date of the about panel: the UTC calendar day of the second the build was made.

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::config {

// "YYYY-MM-DD" of the UTC day holding `seconds` (Unix time); none from the year 10000 on.
std::optional<std::string> build_date_text(std::uint64_t seconds);

// The day of this build: the build takes SOURCE_DATE_EPOCH when it is set, else the time of the
// last commit; none when it had neither.
std::optional<std::string> this_build_date();

}  // namespace vantrel::config
