/*
 * Reads iCalendar text into a single invitation and writes the REPLY and REQUEST calendars that
 * answer or send one. Reading goes from content lines through a stack of open components into an
 * event draft, whose end time is worked out when the VEVENT closes. Writing goes the other way: a
 * shared opening, the lines that differ by method, then a shared footer, all appended to one
 * string. Both directions meet in CalendarTime, a variant that is empty, a plain date or a date
 * with time; the empty state stands for a time that is absent or could not be read. Text helpers,
 * content line handling and civil date arithmetic come from other headers.
 */
#include "vantrel/mail/export/icalendar.hpp"

#include <cstdio>
#include <limits>

#include "export/text_units.hpp"
#include "vantrel/proto/text/civil.hpp"

namespace vantrel::mail {

namespace {

// Limits for values taken from calendar text. A longer value is shortened, not refused, and the
// writers below apply none of these.
constexpr std::size_t kUidMax = 256;
constexpr std::size_t kTextFieldMax = 4000;
constexpr std::size_t kWordMax = 32;
constexpr std::size_t kRruleMax = 256;
constexpr std::size_t kTzidMax = 64;
constexpr std::size_t kAddressMax = 320;
constexpr std::size_t kCnMax = 128;
constexpr std::string_view kProdId = "-//Vantrel//Vantrel Mail//EN";

using text_units::ascii_upper;
using text_units::cut;
using text_units::trim;

// Reads exactly n decimal digits starting at `at`. The bounds test is inside the loop, so a value
// that is too short fails instead of being read past its end, and `out` is left untouched on
// failure.
bool digits_at(std::string_view v, std::size_t at, std::size_t n, unsigned& out) noexcept {
  unsigned value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= v.size() || v[i] < '0' || v[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(v[i] - '0');
  }
  out = value;
  return true;
}

std::string upper_word(std::string_view v) { return cut(ascii_upper(trim(v)), kWordMax); }

// Differs from upper_word in that the parameter value is not trimmed first; an absent parameter
// stays distinct from an empty one.
std::optional<std::string> upper_param(const ContentLine& line, std::string_view name) {
  const auto v = first_param_value(line, name);
  if (!v) return std::nullopt;
  return cut(ascii_upper(*v), kWordMax);
}

// Accepts an optional '+' and digits only, so "-1" and "1.5" give none.
std::optional<std::uint32_t> parse_sequence(std::string_view v) {
  v = trim(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiplication and
    // cannot overflow its 64 bits. 4294967295 is accepted and 4294967296 gives none.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The event being built with its DURATION.
struct EventDraft {
  CalendarEvent event;
  // Held apart until the event closes, because DURATION may come before the DTSTART it is counted
  // from.
  std::optional<std::int64_t> duration;
};

// Fills in a missing end as start plus duration. An end that was read wins over the duration. For
// example, 20240101T230000Z with PT2H gives 20240102T010000Z, and the date 20240131 with P1D gives
// 20240201.
void derive_end(EventDraft& d) {
  CalendarEvent& e = d.event;
  if (!std::holds_alternative<std::monostate>(e.dtend) || !d.duration) return;
  const bool utc_start = std::holds_alternative<CalendarDate>(e.dtstart) ||
                         (std::holds_alternative<CalendarDateTime>(e.dtstart) &&
                          std::get<CalendarDateTime>(e.dtstart).utc);
  // A start with a time zone name or with no zone at all has no known place on the Unix scale
  // here, so the event keeps an empty end.
  if (!utc_start) return;
  const auto start = calendar_date_to_unix(e.dtstart);
  if (!start) return;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(*start, *d.duration, &sum)) return;
  // The end takes the same form as the start: a date start gets a date end, and a UTC start gets a
  // UTC end.
  e.dtend = std::holds_alternative<CalendarDate>(e.dtstart) ? unix_to_calendar_date(sum)
                                                            : unix_to_calendar_datetime(sum);
}

// Applies one property line to the draft. For a repeated property the last line wins, even when
// its value cannot be read; only ATTENDEE lines accumulate. Names not listed are ignored.
void set_event_field(EventDraft& d, const ContentLine& line) {
  CalendarEvent& e = d.event;
  const std::string& n = line.name;
  if (n == "UID") {
    e.uid = cut(trim(line.value), kUidMax);
  } else if (n == "SUMMARY") {
    // Unescaped before the cut, so the limit applies to the decoded text and the cut cannot fall
    // inside an escape sequence.
    e.summary = cut(unescape_text(line.value), kTextFieldMax);
  } else if (n == "LOCATION") {
    e.location = cut(unescape_text(line.value), kTextFieldMax);
  } else if (n == "DESCRIPTION") {
    e.description = cut(unescape_text(line.value), kTextFieldMax);
  } else if (n == "DTSTART") {
    e.dtstart = parse_calendar_time(line);
  } else if (n == "DTEND") {
    e.dtend = parse_calendar_time(line);
  } else if (n == "DURATION") {
    d.duration = parse_calendar_duration(line.value);
  } else if (n == "STATUS") {
    // As written: an invitation counts as cancelled only for the exact upper-case word.
    e.status = cut(trim(line.value), kWordMax);
  } else if (n == "RRULE") {
    e.rrule = cut(trim(line.value), kRruleMax);
  } else if (n == "SEQUENCE") {
    // A value that cannot be read counts as 0, the number iCalendar gives an event without a
    // SEQUENCE.
    e.sequence = parse_sequence(line.value).value_or(0);
  } else if (n == "ORGANIZER") {
    e.organizer = parse_calendar_address(line);
  } else if (n == "ATTENDEE") {
    // Attendees past the limit are dropped without failing the invitation.
    if (e.attendees.size() < kCalendarAttendeesMax)
      e.attendees.push_back(parse_calendar_address(line));
  }
}

std::string date_digits(unsigned y, unsigned m, unsigned d) {
  // Room for three numbers of ten digits each and the terminator. The widths in the format are
  // minimums, so a year above 9999 takes five digits.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u%02u%02u", y, m, d);
  return buf;
}

std::string time_digits(unsigned h, unsigned mi, unsigned s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02u%02u%02u", h, mi, s);
  return buf;
}

void add_line(std::string& out, std::string_view name, std::string_view value) {
  write_content_line(out, name, {}, value);
}

// A line whose value is a TEXT, escaped as it is written.
void add_text_line(std::string& out, std::string_view name, std::string_view text) {
  ContentLineWriter line(out);
  line.put(name);
  line.put(":");
  line.put_text(text);
  line.end();
}

// The calendar of one event up to the event's times: what a reply and a request share.
void write_event_start(std::string& out, std::string_view method, std::string_view uid,
                       std::int64_t now, const CalendarTime& dtstart, const CalendarTime& dtend) {
  add_line(out, "BEGIN", "VCALENDAR");
  add_line(out, "VERSION", "2.0");
  add_line(out, "PRODID", kProdId);
  add_line(out, "CALSCALE", "GREGORIAN");
  add_line(out, "METHOD", method);
  add_line(out, "BEGIN", "VEVENT");
  add_text_line(out, "UID", uid);
  write_calendar_time(out, "DTSTAMP", unix_to_calendar_datetime(now));
  write_calendar_time(out, "DTSTART", dtstart);
  write_calendar_time(out, "DTEND", dtend);
}

void write_footer(std::string& out) {
  add_line(out, "END", "VEVENT");
  add_line(out, "END", "VCALENDAR");
}

// An ORGANIZER or ATTENDEE line written straight into `out`: CN (when present and not empty),
// the other parameters as they are written (`params`, e.g. ";ROLE=CHAIR"), then "mailto:" and
// the address without control characters.
void write_party(std::string& out, std::string_view name, std::string_view address,
                 const std::string* cn, std::string_view params) {
  // The order matters: parameters have to stand before the colon that starts the value. `params`
  // is put as it is, so it must be empty or begin with its own ';'.
  ContentLineWriter line(out);
  line.put(name);
  if (cn != nullptr && !cn->empty()) line.put_param("CN", *cn);
  line.put(params);
  line.put(":mailto:");
  line.put_without_controls(address);
  line.end();
}

// The parameters of every attendee of a request.
constexpr std::string_view kRequestAttendeeParams =
    ";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE";

// Indexed by the numeric value of CalendarAnswer, so the order here must follow that enum.
constexpr const char* kAnswerWords[3] = {"ACCEPTED", "TENTATIVE", "DECLINED"};

}  // namespace

// Tells the three forms apart by length alone: 8 characters for a date, 15 for a local time, 16
// with a final 'Z' for UTC. A VALUE parameter is not consulted. Anything else gives the empty
// state.
CalendarTime parse_calendar_time(const ContentLine& line) {
  const std::string_view v = trim(line.value);
  unsigned year = 0, month = 0, day = 0;
  if (!digits_at(v, 0, 4, year) || !digits_at(v, 4, 2, month) || !digits_at(v, 6, 2, day)) {
    return std::monostate{};
  }
  // The day is checked against 31 whatever the month, so 20240231 passes.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::monostate{};
  if (v.size() == 8) {
    return CalendarDate{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                        static_cast<std::uint8_t>(day)};
  }
  unsigned hour = 0, minute = 0, second = 0;
  // The length test comes first because v[8] is read directly. In 20240315T093000 the 'T' is at 8,
  // the hour at 9, the minute at 11 and the second at 13.
  if (v.size() < 15 || v[8] != 'T' || !digits_at(v, 9, 2, hour) || !digits_at(v, 11, 2, minute) ||
      !digits_at(v, 13, 2, second)) {
    return std::monostate{};
  }
  // Second 60 is let through, as iCalendar allows it for a leap second.
  if (hour >= 24 || minute >= 60 || second >= 61) return std::monostate{};
  CalendarDateTime t;
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint8_t>(month);
  t.day = static_cast<std::uint8_t>(day);
  t.hour = static_cast<std::uint8_t>(hour);
  t.minute = static_cast<std::uint8_t>(minute);
  t.second = static_cast<std::uint8_t>(second);
  if (v.size() == 15) {
    // Without a TZID the time stays floating: neither utc nor tzid is set. A TZID on a value
    // ending in 'Z' is not looked at.
    if (const auto tz = first_param_value(line, "TZID")) t.tzid = cut(*tz, kTzidMax);
    return t;
  }
  if (v.size() == 16 && v[15] == 'Z') {
    t.utc = true;
    return t;
  }
  return std::monostate{};
}

// Adds up number and designator pairs into seconds. P1DT2H30M gives 86400 + 7200 + 1800 = 95400,
// and -PT15M gives -900. The order of the designators is not checked; overflow, an unknown letter
// or a value without any digit gives none.
std::optional<std::int64_t> parse_calendar_duration(std::string_view value) {
  const std::string_view v = trim(value);
  std::size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  if (i >= v.size() || v[i] != 'P') return std::nullopt;
  ++i;
  std::int64_t sum = 0;
  std::int64_t number = 0;
  bool pending = false;  // digits read since the last designator
  bool any_digit = false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (c >= '0' && c <= '9') {
      if (__builtin_mul_overflow(number, 10, &number) ||
          __builtin_add_overflow(number, c - '0', &number)) {
        return std::nullopt;
      }
      pending = true;
      any_digit = true;
      continue;
    }
    // The 'T' can be skipped because 'M' here means minutes in either position; iCalendar
    // durations have no months.
    if (c == 'T') continue;
    std::int64_t unit = 0;
    switch (c) {
      case 'W':
        unit = 604800;
        break;
      case 'D':
        unit = 86400;
        break;
      case 'H':
        unit = 3600;
        break;
      case 'M':
        unit = 60;
        break;
      case 'S':
        unit = 1;
        break;
      default:
        return std::nullopt;
    }
    if (!pending) continue;  // a designator without a number of its own adds nothing
    std::int64_t part = 0;
    if (__builtin_mul_overflow(number, unit, &part) || __builtin_add_overflow(sum, part, &sum)) {
      return std::nullopt;
    }
    // Cleared so that the next number starts from zero; without this, the 2 in P1DT2H would be
    // read as 12.
    number = 0;
    pending = false;
  }
  if (!any_digit) return std::nullopt;
  // The sum is built from non-negative parts only, so negating it cannot overflow.
  return negative ? -sum : sum;
}

CalendarAddress parse_calendar_address(const ContentLine& line) {
  CalendarAddress a;
  std::string_view v = trim(line.value);
  // The scheme is matched in any letter case. A value with another scheme, or none, is kept whole
  // as the address.
  if (v.size() >= 7 && text_units::iequals_ascii(v.substr(0, 7), "mailto:")) v.remove_prefix(7);
  a.address = cut(v, kAddressMax);
  if (const auto cn = first_param_value(line, "CN")) a.cn = cut(*cn, kCnMax);
  a.partstat = upper_param(line, "PARTSTAT");
  a.role = upper_param(line, "ROLE");
  const auto rsvp = first_param_value(line, "RSVP");
  a.rsvp = rsvp && text_units::iequals_ascii(*rsvp, "TRUE");
  return a;
}

// Returns the first VEVENT that closes inside a VCALENDAR, with that calendar text's METHOD and a
// count of the events seen. Reading goes on after the first event, since METHOD may still follow
// and later events have to be counted. Components left open at the end of the text are no error,
// but an event that never reaches its END is not returned.
std::expected<CalendarInvite, CalendarReadError> parse_calendar_invite(std::string_view text) {
  auto lines = read_content_lines(text);
  if (!lines) {
    return std::unexpected(lines.error() == ContentError::TooLarge ? CalendarReadError::TooLarge
                                                                   : CalendarReadError::Malformed);
  }
  std::vector<std::string> stack;
  std::optional<EventDraft> building;
  std::optional<CalendarEvent> kept;
  std::optional<std::string> method;
  std::uint32_t count = 0;
  for (const ContentLine& line : *lines) {
    if (line.name == "BEGIN") {
      // Tested before the push, so the stack never holds more than kCalendarDepthMax names.
      if (stack.size() == kCalendarDepthMax) return std::unexpected(CalendarReadError::Malformed);
      stack.push_back(ascii_upper(trim(line.value)));
      if (stack.back() == "VEVENT" && stack.size() >= 2 && stack[stack.size() - 2] == "VCALENDAR") {
        building.emplace();
      }
      continue;
    }
    if (line.name == "END") {
      // An END must name the innermost open component, compared in upper case as BEGIN stored it;
      // a stray or crossed END fails the whole text.
      if (stack.empty() || stack.back() != ascii_upper(trim(line.value))) {
        return std::unexpected(CalendarReadError::Malformed);
      }
      const std::string popped = std::move(stack.back());
      stack.pop_back();
      if (popped == "VEVENT" && building) {
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
        // Has to run before the event is moved out on the next line, and only now, when both
        // DTSTART and DURATION have had their chance to appear.
        derive_end(*building);
        if (!kept) kept = std::move(building->event);
        building.reset();
      } else if (popped == "VCALENDAR" && kept) {
        // Whatever follows the calendar that gave the event is neither counted nor checked for
        // nesting. A calendar without events does not stop the search.
        break;
      }
      continue;
    }
    if (stack.size() == 1 && stack[0] == "VCALENDAR") {
      if (line.name == "METHOD") method = upper_word(line.value);
    } else if (stack.size() == 2 && stack[1] == "VEVENT" && building) {
      set_event_field(*building, line);
    }
  }
  if (!kept) return std::unexpected(CalendarReadError::NoEvent);
  return CalendarInvite{std::move(*kept), std::move(method), count};
}

// Reads year, month and day separated by dashes. Leading zeros are optional and each part may
// carry a '+', so 2024-3-5 and 2024-03-05 give the same date.
std::optional<CalendarDate> parse_calendar_date(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::uint32_t parts[3] = {};
  // The largest values the date's fields can hold, so the narrowing casts below lose nothing.
  // Testing after each digit also keeps `value` far from 32-bit overflow.
  const std::uint32_t limits[3] = {65535, 255, 255};
  std::string_view rest = *text;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dash = rest.find('-');
    // The first two parts must end at a dash and the third must not: 2024-03 fails at the second
    // part, 2024-03-05-1 at the third.
    if ((dash == std::string_view::npos) != (i == 2)) return std::nullopt;
    std::string_view part = rest.substr(0, dash);
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > limits[i]) return std::nullopt;
    }
    parts[i] = value;
  }
  CalendarDate date{static_cast<std::uint16_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                    static_cast<std::uint8_t>(parts[2])};
  // Used only for its check that the month is 1 to 12 and the day 1 to 31; the seconds are
  // discarded.
  if (!calendar_date_to_unix(date)) return std::nullopt;
  return date;
}

// A date counts as midnight UTC. A date with time converts only when it is UTC: 1970-01-02
// 01:00:00 gives 86400 + 3600 = 90000. Local times, floating times and the empty state give none,
// as no time zone rules are applied here.
std::optional<std::int64_t> calendar_date_to_unix(const CalendarTime& time) {
  const auto in_range = [](unsigned m, unsigned d) {
    return m >= 1 && m <= 12 && d >= 1 && d <= 31;
  };
  if (const auto* d = std::get_if<CalendarDate>(&time)) {
    if (!in_range(d->month, d->day)) return std::nullopt;
    return proto::civil::days_from_civil(d->year, d->month, d->day) * 86400;
  }
  if (const auto* t = std::get_if<CalendarDateTime>(&time)) {
    if (!t->utc || !in_range(t->month, t->day)) return std::nullopt;
    return proto::civil::days_from_civil(t->year, t->month, t->day) * 86400 + t->hour * 3600 +
           t->minute * 60 + t->second;
  }
  return std::nullopt;
}

CalendarTime unix_to_calendar_datetime(std::int64_t seconds) {
  const proto::civil::CivilTime c = proto::civil::civil_time_of(seconds);
  // The year is stored in 16 bits; one outside that range gives the empty state instead of a
  // wrapped year.
  if (c.date.year < 0 || c.date.year > 65535) return std::monostate{};
  CalendarDateTime t;
  t.utc = true;
  t.year = static_cast<std::uint16_t>(c.date.year);
  t.month = static_cast<std::uint8_t>(c.date.month);
  t.day = static_cast<std::uint8_t>(c.date.day);
  t.hour = static_cast<std::uint8_t>(c.hour);
  t.minute = static_cast<std::uint8_t>(c.minute);
  t.second = static_cast<std::uint8_t>(c.second);
  return t;
}

// Keeps the day and drops the time within it, so 90000 gives 1970-01-02.
CalendarTime unix_to_calendar_date(std::int64_t seconds) {
  const proto::civil::CivilDate d = proto::civil::civil_from_days(proto::civil::day_of(seconds));
  if (d.year < 0 || d.year > 65535) return std::monostate{};
  return CalendarDate{static_cast<std::uint16_t>(d.year), static_cast<std::uint8_t>(d.month),
                      static_cast<std::uint8_t>(d.day)};
}

void write_calendar_time(std::string& out, std::string_view name, const CalendarTime& time) {
  if (const auto* d = std::get_if<CalendarDate>(&time)) {
    write_content_line(out, name, {{"VALUE", "DATE"}}, date_digits(d->year, d->month, d->day));
    return;
  }
  const auto* t = std::get_if<CalendarDateTime>(&time);
  // An empty time writes no line at all, so callers can pass an optional DTEND without testing it.
  if (t == nullptr) return;
  std::string value =
      date_digits(t->year, t->month, t->day) + time_digits(t->hour, t->minute, t->second);
  // UTC is tested first, so a time marked utc is written with 'Z' and never with a TZID. A time
  // with neither is written bare, as a floating time.
  if (t->utc) {
    write_content_line(out, name, {}, value + "Z");
  } else if (t->tzid) {
    write_content_line(out, name, {{"TZID", quote_param_value(*t->tzid)}}, value);
  } else {
    write_content_line(out, name, {}, value);
  }
}

void write_calendar_address(std::string& out, std::string_view name,
                            const CalendarAddress& address) {
  // ROLE, PARTSTAT and RSVP=TRUE, each when the address has it.
  std::string params;
  // Built unfolded because this text lands in the middle of a longer line, where the position for
  // a fold is known only to the writer of that line.
  ContentLineWriter prepared(params, ContentLineWriter::kUnfolded);
  if (address.role) prepared.put_param("ROLE", *address.role);
  if (address.partstat) prepared.put_param("PARTSTAT", *address.partstat);
  if (address.rsvp) prepared.put(";RSVP=TRUE");
  write_party(out, name, address.address, address.cn ? &*address.cn : nullptr, params);
}

// Repeats the invitation's UID, SEQUENCE and times, by which the organizer's calendar matches the
// answer to the event it sent. The one ATTENDEE is the person answering; the other attendees are
// left out.
std::string write_ical_reply(const CalendarEvent& invitation, std::string_view address,
                             std::string_view display_name, CalendarAnswer answer,
                             std::int64_t now) {
  std::string out;
  write_event_start(out, "REPLY", invitation.uid, now, invitation.dtstart, invitation.dtend);
  add_line(out, "SEQUENCE", std::to_string(invitation.sequence));
  if (!invitation.summary.empty()) add_text_line(out, "SUMMARY", invitation.summary);
  if (invitation.organizer) write_calendar_address(out, "ORGANIZER", *invitation.organizer);
  CalendarAddress self;
  self.address = std::string(address);
  if (!display_name.empty()) self.cn = std::string(display_name);
  // The remainder keeps the index inside the table whatever number the enum value holds.
  self.partstat = kAnswerWords[static_cast<std::size_t>(answer) % 3];
  write_calendar_address(out, "ATTENDEE", self);
  write_footer(out);
  return out;
}

std::string write_ical_request(const OutgoingInvite& invite, std::int64_t now) {
  std::string out;
  write_event_start(out, "REQUEST", invite.uid, now, invite.dtstart, invite.dtend);
  // Always 0, so the output describes a first version of the event, not an update to one already
  // sent.
  add_line(out, "SEQUENCE", "0");
  add_line(out, "STATUS", "CONFIRMED");
  add_text_line(out, "SUMMARY", invite.summary);
  if (!invite.location.empty()) add_text_line(out, "LOCATION", invite.location);
  if (!invite.description.empty()) add_text_line(out, "DESCRIPTION", invite.description);
  write_calendar_address(out, "ORGANIZER", invite.organizer);
  const std::size_t n = std::min(invite.attendees.size(), kCalendarAttendeesMax);
  // 128 bytes per attendee is only an estimate to save reallocations; the string still grows past
  // it when needed.
  out.reserve(out.size() + n * 128);
  for (std::size_t i = 0; i < n; ++i) {
    const CalendarAddress& a = invite.attendees[i];
    // Attendees all get the same parameters, so a role, partstat or rsvp set on an outgoing
    // attendee is not written. The organizer above goes through write_calendar_address and keeps
    // its own.
    write_party(out, "ATTENDEE", a.address, a.cn ? &*a.cn : nullptr, kRequestAttendeeParams);
  }
  write_footer(out);
  return out;
}

bool is_calendar_attachment(std::string_view file_name, std::string_view content_type) {
  const std::string type = text_units::ascii_lower(trim(content_type));
  // The prefix match lets parameters follow, as in "text/calendar; method=REQUEST", while
  // application/ics must stand alone. Types that fail here are still judged by the file name.
  if (type.starts_with("text/calendar") || type == "application/ics") return true;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = file_name.substr(dot + 1);
  return text_units::iequals_ascii(ext, "ics") || text_units::iequals_ascii(ext, "ifb");
}

// The text carries no mark for UTC or a time zone, so a caller that needs it must look at the
// value itself. The date form can be read back by parse_calendar_date; the empty state gives an
// empty string.
std::string calendar_time_text(const CalendarTime& time) {
  char buf[64];
  if (const auto* d = std::get_if<CalendarDate>(&time)) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned{d->year}, unsigned{d->month},
                  unsigned{d->day});
    return buf;
  }
  if (const auto* t = std::get_if<CalendarDateTime>(&time)) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned{t->year},
                  unsigned{t->month}, unsigned{t->day}, unsigned{t->hour}, unsigned{t->minute},
                  unsigned{t->second});
    return buf;
  }
  return {};
}

// False for the empty state too, so a false result does not mean that there is a time of day.
bool is_date(const CalendarTime& time) noexcept {
  return std::holds_alternative<CalendarDate>(time);
}

}  // namespace vantrel::mail
