#pragma once
// Calendar invitations carried as attachments: the first event of a calendar read into one
// record, the answer to it (METHOD:REPLY) and a new invitation (METHOD:REQUEST) written, and
// the test whether an attachment is a calendar object. Times are converted on the proleptic
// Gregorian calendar only: zoned and floating times are kept as written, never converted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/mail/export/content_lines.hpp"

namespace vantrel::mail {

struct CalendarDate {
  std::uint16_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

struct CalendarDateTime {
  std::optional<std::string> tzid;  // at most 64 characters
  bool utc = false;
  std::uint16_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;  // 0 to 60
  friend bool operator==(const CalendarDateTime&, const CalendarDateTime&) = default;
};

// Absent (monostate), a date or a date-time.
using CalendarTime = std::variant<std::monostate, CalendarDate, CalendarDateTime>;

struct CalendarAddress {
  std::string address;  // without mailto:, at most 320 characters
  std::optional<std::string> cn;
  std::optional<std::string> partstat;  // upper case
  std::optional<std::string> role;      // upper case
  bool rsvp = false;
  friend bool operator==(const CalendarAddress&, const CalendarAddress&) = default;
};

inline constexpr std::size_t kCalendarAttendeesMax = 200;
inline constexpr std::size_t kCalendarDepthMax = 8;

struct CalendarEvent {
  std::string uid;
  std::string summary;
  std::string location;
  std::string description;
  std::vector<CalendarAddress> attendees;
  std::optional<CalendarAddress> organizer;
  std::optional<std::string> status;  // as written, trimmed
  std::optional<std::string> rrule;
  CalendarTime dtstart;
  CalendarTime dtend;
  std::uint32_t sequence = 0;
  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

struct CalendarInvite {
  CalendarEvent event;
  std::optional<std::string> method;
  std::uint32_t event_count = 0;
};

enum class CalendarReadError : std::uint8_t { Malformed = 0, TooLarge = 1, NoEvent = 2 };

struct OutgoingInvite {
  std::string uid;
  std::string summary;
  std::string location;
  std::string description;
  CalendarAddress organizer;
  std::vector<CalendarAddress> attendees;
  CalendarTime dtstart;
  CalendarTime dtend;
};

// The answer words of a reply, by index.
enum class CalendarAnswer : std::uint8_t { Accepted = 0, Tentative = 1, Declined = 2 };

std::expected<CalendarInvite, CalendarReadError> parse_calendar_invite(std::string_view text);

// DTSTART/DTEND values: YYYYMMDD, YYYYMMDDTHHMMSS (zone from TZID) or ...Z (UTC); else absent.
CalendarTime parse_calendar_time(const ContentLine& line);
// Signed seconds of a DURATION value, or none when unreadable.
std::optional<std::int64_t> parse_calendar_duration(std::string_view value);
CalendarAddress parse_calendar_address(const ContentLine& line);

std::optional<std::int64_t> calendar_date_to_unix(const CalendarTime& time);
// A "year-month-day" text: exactly three parts split at "-", each unsigned decimal (one leading
// "+" and leading zeros allowed) fitting its field, month 1-12 and day 1-31 (the month's length
// is not checked). None for no text or any other text.
std::optional<CalendarDate> parse_calendar_date(std::optional<std::string_view> text);
CalendarTime unix_to_calendar_datetime(std::int64_t seconds);
CalendarTime unix_to_calendar_date(std::int64_t seconds);

void write_calendar_time(std::string& out, std::string_view name, const CalendarTime& time);
void write_calendar_address(std::string& out, std::string_view name,
                            const CalendarAddress& address);

std::string write_ical_reply(const CalendarEvent& invitation, std::string_view address,
                             std::string_view display_name, CalendarAnswer answer,
                             std::int64_t now);
std::string write_ical_request(const OutgoingInvite& invite, std::int64_t now);

bool is_calendar_attachment(std::string_view file_name, std::string_view content_type);

// The plain text form: 2024-01-05, or 2024-01-05T09:03:07 (neither zone nor UTC flag written);
// the year as at least four digits. Empty for an absent time.
std::string calendar_time_text(const CalendarTime& time);
bool is_date(const CalendarTime& time) noexcept;

}  // namespace vantrel::mail
