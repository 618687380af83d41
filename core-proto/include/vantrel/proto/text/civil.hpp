#pragma once
// Days since 1970-01-01 and dates of the proleptic Gregorian calendar, both ways; no time zones.

#include <cstdint>

namespace vantrel::proto::civil {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
};

// The day number of a date (0 for 1970-01-01); month 1 to 12, day 1 to 31 (not checked against
// the month's length).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Floor division of Unix seconds into a day number and the seconds of that day.
constexpr std::int64_t day_of(std::int64_t t) noexcept {
  return t >= 0 ? t / 86400 : -((-(t + 1)) / 86400) - 1;
}

// 0 for Sunday; 1970-01-01 was a Thursday.
constexpr unsigned weekday_of(std::int64_t days) noexcept {
  const std::int64_t w = (days + 4) % 7;
  return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

// A moment in UTC: its date, weekday and time of day.
struct CivilTime {
  CivilDate date;
  unsigned weekday = 4;  // 0 for Sunday
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

constexpr CivilTime civil_time_of(std::int64_t t) noexcept {
  const std::int64_t days = day_of(t);
  const auto secs = static_cast<unsigned>(t - days * 86400);
  return {civil_from_days(days), weekday_of(days), secs / 3600, secs / 60 % 60, secs % 60};
}

inline constexpr const char* kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(11017).year == 2000 && civil_from_days(11017).month == 3);
static_assert(day_of(-1) == -1 && day_of(86399) == 0);
static_assert(weekday_of(0) == 4);
static_assert(civil_time_of(-1).date.year == 1969 && civil_time_of(-1).hour == 23 &&
              civil_time_of(-1).second == 59 && civil_time_of(-1).weekday == 3);

}  // namespace vantrel::proto::civil
