/*
 * Checks the calendar reader and writer against literal iCalendar texts, mostly as whole strings.
 * Bodies are wrapped by calendar_of and read with parse_calendar_invite, while smaller cases call
 * the line, time, duration and address routines directly. Written replies and requests are read
 * back by the same reader, and some also go through a Python script using the icalendar package,
 * so that an error shared by reader and writer still shows. The tests share no state; they have in
 * common only calendar_of, utc_time and sample_event, which build fresh values on each call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vantrel/mail/export/icalendar.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::mail {
namespace {

// The body must bring its own CRLF after each line, because END:VCALENDAR is appended directly
// behind it. METHOD is in lower case on purpose: the first test expects "REQUEST", so the reader
// has to upper-case it.
std::string calendar_of(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:request\r\n" + body + "END:VCALENDAR\r\n";
}

// Fields are narrowed by plain casts and not range-checked, so callers must pass values that fit.
// The result is marked UTC and has no tzid; tests that need a zoned or floating time take this
// value and then clear utc or set tzid.
CalendarDateTime utc_time(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                          unsigned s) {
  CalendarDateTime t;
  t.utc = true;
  t.year = static_cast<std::uint16_t>(y);
  t.month = static_cast<std::uint8_t>(mo);
  t.day = static_cast<std::uint8_t>(d);
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  t.second = static_cast<std::uint8_t>(s);
  return t;
}

// Small rules packed into one event: the UID loses its surrounding blanks, "\\," in SUMMARY is
// unescaped to a comma, and "+3" is accepted as sequence 3. The SUMMARY inside the VALARM must not
// replace the one of the event around it.
TEST(ICalendar, ReadsTheFirstEventOfTheFirstCalendar) {
  const std::string text =
      calendar_of(
          "BEGIN:VEVENT\r\nUID: first \r\nSUMMARY:Plan\\, review\r\nSEQUENCE:+3\r\n"
          "STATUS:confirmed\r\nORGANIZER;CN=Boss:MAILTO:boss@example.org\r\n"
          "ATTENDEE;PARTSTAT=accepted;RSVP=true;ROLE=chair:MAILTO:ann@example.org\r\n"
          "BEGIN:VALARM\r\nSUMMARY:alarm text\r\nEND:VALARM\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:second\r\nEND:VEVENT\r\n") +
      calendar_of("BEGIN:VEVENT\r\nUID:third\r\nEND:VEVENT\r\n") + "END:VCALENDAR\r\n";
  // Reading stops after the first calendar that held an event: neither the second calendar
  // nor the unbalanced END after it is read.
  auto invite = parse_calendar_invite(text);
  // An assertion rather than an expectation, since the lines below dereference the result. On
  // failure the error enum is printed as its number.
  ASSERT_TRUE(invite) << static_cast<int>(invite.error());
  EXPECT_EQ(invite->event.uid, "first");
  EXPECT_EQ(invite->event.summary, "Plan, review");
  // Both events of the first calendar are counted although only the first one is returned. A count
  // of 3 would mean that the second calendar had been read too.
  EXPECT_EQ(invite->event_count, 2u);
  EXPECT_EQ(invite->method, "REQUEST");
  EXPECT_EQ(invite->event.sequence, 3u);
  EXPECT_EQ(invite->event.status, "confirmed");  // kept as written
  ASSERT_TRUE(invite->event.organizer);
  EXPECT_EQ(invite->event.organizer->address, "boss@example.org");
  EXPECT_EQ(invite->event.organizer->cn, "Boss");
  ASSERT_EQ(invite->event.attendees.size(), 1u);
  // The fields are address, common name, PARTSTAT, ROLE and RSVP. Unlike STATUS above, PARTSTAT
  // and ROLE come back in upper case, and the mailto prefix is removed whatever its case.
  EXPECT_EQ(invite->event.attendees[0],
            (CalendarAddress{"ann@example.org", std::nullopt, "ACCEPTED", "CHAIR", true}));
}

// Separates the two failures a caller can get from bad structure. Malformed means that the BEGIN
// and END lines contradict each other or nest too deeply; NoEvent means that the text could be
// read but held no complete event directly inside a calendar.
TEST(ICalendar, ComponentStructure) {
  // Eight open components are still accepted and a ninth is refused, which fixes the nesting limit
  // at 8. None of them is closed, and the text of eight gives NoEvent, so a missing END at the end
  // of the input is not Malformed by itself.
  std::string nine, eight;
  for (int i = 0; i < 9; ++i) nine += "BEGIN:X" + std::to_string(i) + "\r\n";
  for (int i = 0; i < 8; ++i) eight += "BEGIN:X" + std::to_string(i) + "\r\n";
  EXPECT_EQ(parse_calendar_invite(nine).error(), CalendarReadError::Malformed);
  EXPECT_EQ(parse_calendar_invite(eight).error(), CalendarReadError::NoEvent);

  // END must name the innermost open component. Here VALARM is still open when END:VEVENT arrives,
  // so the reader fails instead of closing both.
  EXPECT_EQ(
      parse_calendar_invite(calendar_of("BEGIN:VEVENT\r\nBEGIN:VALARM\r\nEND:VEVENT\r\n")).error(),
      CalendarReadError::Malformed);
  // An END with nothing open is an error as well.
  EXPECT_EQ(parse_calendar_invite("END:VCALENDAR\r\n").error(), CalendarReadError::Malformed);
  // Events outside a calendar, nested in another component, or never closed are no events.
  EXPECT_EQ(parse_calendar_invite("BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n").error(),
            CalendarReadError::NoEvent);
  EXPECT_EQ(parse_calendar_invite(
                calendar_of("BEGIN:VTODO\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VTODO\r\n"))
                .error(),
            CalendarReadError::NoEvent);
  EXPECT_EQ(parse_calendar_invite("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\n").error(),
            CalendarReadError::NoEvent);
  // One line of 600000 letters has no structure to complain about, so it is the size check that
  // must answer.
  EXPECT_EQ(parse_calendar_invite(std::string(600000, 'A')).error(), CalendarReadError::TooLarge);
}

// When an event has DURATION but no DTEND, the reader computes the end from the start. It does so
// only for a date or a UTC start and a duration it can turn into seconds; otherwise dtend stays
// std::monostate.
TEST(ICalendar, DerivedEnd) {
  struct Case {
    const char* start;
    const char* duration;
    CalendarTime end;
  };
  // A day added to a date gives a date, and 23:00 on 31 December plus two hours carries into the
  // next day, month and year. Floating and zoned starts get no end, even for a plain PT1H. P1Y
  // gives none because a year has no fixed number of seconds.
  const Case cases[] = {
      {"DTSTART:20240115", "P1D", CalendarDate{2024, 1, 16}},
      {"DTSTART:20240115T090000Z", "PT1H30M", utc_time(2024, 1, 15, 10, 30, 0)},
      {"DTSTART:20241231T230000Z", "PT2H", utc_time(2025, 1, 1, 1, 0, 0)},
      {"DTSTART:20240115T090000", "PT1H", std::monostate{}},
      {"DTSTART;TZID=Europe/Berlin:20240115T090000", "PT1H", std::monostate{}},
      {"DTSTART:20240115T090000Z", "P1Y", std::monostate{}},
  };
  // start holds the whole property line, name and parameters included, so only the line break and
  // DURATION are added here.
  for (const Case& c : cases) {
    auto invite =
        parse_calendar_invite(calendar_of(std::string("BEGIN:VEVENT\r\n") + c.start +
                                          "\r\nDURATION:" + c.duration + "\r\nEND:VEVENT\r\n"));
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->event.dtend, c.end) << c.start << " " << c.duration;
  }
  // An explicit DTEND is kept.
  auto kept = parse_calendar_invite(calendar_of(
      "BEGIN:VEVENT\r\nDTSTART:20240115\r\nDTEND:20240120\r\nDURATION:P1D\r\nEND:VEVENT\r\n"));
  // The start plus P1D would be 16 January, so 20 January shows that DURATION did not overwrite
  // the given end.
  EXPECT_EQ(kept->event.dtend, CalendarTime(CalendarDate{2024, 1, 20}));
}

TEST(ICalendar, TimesAndDurations) {
  // The parse result is dereferenced unchecked, so every text handed to this helper must be a
  // well-formed content line; only its value may be bad.
  auto line = [](const char* text) { return *parse_content_line(text); };
  // The trailing Z wins over the TZID parameter: the result is a plain UTC time with no tzid.
  // Without the Z, below, the same digits keep the zone name and utc is false.
  EXPECT_EQ(parse_calendar_time(line("DTSTART;TZID=Europe/Berlin:20240115T090000Z")),
            CalendarTime(utc_time(2024, 1, 15, 9, 0, 0)));
  CalendarDateTime zoned = utc_time(2024, 1, 15, 9, 0, 0);
  zoned.utc = false;
  zoned.tzid = "Europe/Berlin";
  EXPECT_EQ(parse_calendar_time(line("DTSTART;TZID=Europe/Berlin:20240115T090000")),
            CalendarTime(zoned));
  // In turn: seven digits, month 13, day 0, a separator other than T, hour 24, second 61, a second
  // Z, and dashes. Each gives std::monostate, not an error and not a value moved into range.
  for (const char* bad :
       {"X:2024011", "X:20241315", "X:20240100", "X:20240115X090000", "X:20240115T240000",
        "X:20240115T090061", "X:20240115T090000ZZ", "X:2024-01-15"}) {
    EXPECT_EQ(parse_calendar_time(line(bad)), CalendarTime(std::monostate{})) << bad;
  }
  struct Dur {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // M means minutes even before the T, so P1M is 60 seconds and not a month. The long case adds up
  // to 604800 + 172800 + 10800 + 240 + 5 = 788645. A unit without digits (P1DD) or digits without
  // a unit (PT5) add nothing, yet the text is still accepted, while a bare P, a missing P, a
  // lower-case p and a number too large give no value.
  for (const Dur& d :
       {Dur{"P1M", 60}, Dur{"-PT15M", -900}, Dur{"P1Y", std::nullopt},
        Dur{"+P1W2DT3H4M5S", 604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5}, Dur{"P", std::nullopt},
        Dur{"-", std::nullopt}, Dur{"1D", std::nullopt}, Dur{"p1d", std::nullopt},
        Dur{"P1DD", 86400}, Dur{"PT5", 0}, Dur{"P99999999999999999999D", std::nullopt}}) {
    EXPECT_EQ(parse_calendar_duration(d.text), d.seconds) << d.text;
  }
  EXPECT_EQ(calendar_date_to_unix(CalendarDate{1970, 1, 1}), 0);
  // 1705309200 is 19737 days of 86400 seconds plus 32400, that is 09:00 UTC. The zoned time below
  // has no result, since its offset from UTC is not part of the value.
  EXPECT_EQ(calendar_date_to_unix(utc_time(2024, 1, 15, 9, 0, 0)), 1705309200);
  EXPECT_EQ(calendar_date_to_unix(zoned), std::nullopt);
  // Days are rounded down and not toward zero: second -1 belongs to 31 December 1969. Rounding
  // toward zero would give 1 January 1970.
  EXPECT_EQ(unix_to_calendar_date(-1), CalendarTime(CalendarDate{1969, 12, 31}));
  EXPECT_EQ(unix_to_calendar_datetime(1705309200), CalendarTime(utc_time(2024, 1, 15, 9, 0, 0)));
  // This is one second before the start of year 0. The year is stored unsigned, so there is
  // nothing to return but std::monostate.
  EXPECT_EQ(unix_to_calendar_datetime(-62167219201), CalendarTime(std::monostate{}));
}

// The reader keeps the first 200 attendees in order and drops the rest without failing: a0 to a199
// stay and a200 is lost.
TEST(ICalendar, AttendeeLimit) {
  std::string body = "BEGIN:VEVENT\r\n";
  for (int i = 0; i < 201; ++i) body += "ATTENDEE:mailto:a" + std::to_string(i) + "@x\r\n";
  auto invite = parse_calendar_invite(calendar_of(body + "END:VEVENT\r\n"));
  ASSERT_TRUE(invite);
  ASSERT_EQ(invite->event.attendees.size(), 200u);
  EXPECT_EQ(invite->event.attendees.back().address, "a199@x");
}

TEST(ICalendar, CalendarAttachmentTable) {
  struct Case {
    const char* name;
    const char* type;
    bool calendar;
  };
  // Either the type or the name is enough. text/calendar matches in any case, with a leading blank
  // and with parameters, but application/ics counts only when nothing follows it. The name must
  // end in .ics or .ifb, so "a.ics.txt" fails, and "ics" fails for want of the dot.
  for (const Case& c :
       {Case{"a.txt", " TEXT/CALENDAR; method=REQUEST", true},
        Case{"invite.ICS", "application/octet-stream", true}, Case{"busy.ifb", "", true},
        Case{"a", "application/ics", true}, Case{"a", "application/ics; charset=utf-8", false},
        Case{"a.ics.txt", "text/plain", false}, Case{"ics", "", false}}) {
    EXPECT_EQ(is_calendar_attachment(c.name, c.type), c.calendar) << c.name << " " << c.type;
  }
}

// The semicolon in the UID and the comma in the summary need TEXT escaping, and the comma in the
// organizer's name needs quoting. dtend is left unset, so that the reply can be checked for
// writing no DTEND.
CalendarEvent sample_event() {
  CalendarEvent e;
  e.uid = "uid-1;x";
  e.summary = "Team, meeting";
  e.dtstart = utc_time(2024, 1, 15, 9, 0, 0);
  e.sequence = 2;
  e.organizer = CalendarAddress{"boss@example.org", "Boss, The", std::nullopt, "CHAIR", false};
  return e;
}

// The reply is compared as a whole, so the order of the properties and of their parameters is
// fixed here too. A change to either in the writer fails this test even if the result means the
// same.
TEST(ICalendar, WritesReplyAndRequest) {
  const std::string reply = write_ical_reply(sample_event(), "me@example.org", "Me \"Myself\"",
                                             CalendarAnswer::Tentative, 1705309200);
  EXPECT_EQ(
      reply,
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Vantrel//Vantrel Mail//EN\r\n"
      "CALSCALE:GREGORIAN\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:uid-1\\;x\r\n"
      "DTSTAMP:20240115T090000Z\r\nDTSTART:20240115T090000Z\r\nSEQUENCE:2\r\n"
      "SUMMARY:Team\\, meeting\r\nORGANIZER;CN=\"Boss, The\";ROLE=CHAIR:mailto:boss@example.org\r\n"
      "ATTENDEE;CN=Me Myself;PARTSTAT=TENTATIVE:mailto:me@example.org\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n");
  auto back = parse_calendar_invite(reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->method, "REPLY");
  // With neither DTEND nor DURATION in the reply, the reader has nothing to derive an end from.
  EXPECT_EQ(back->event.dtend, CalendarTime(std::monostate{}));

  OutgoingInvite out;
  out.uid = "u2";
  out.organizer = CalendarAddress{"boss@example.org", "Boss", {}, {}, false};
  // The attendees go in as ACCEPTED and CHAIR, values that a request must not pass on: each
  // invited person starts as NEEDS-ACTION and REQ-PARTICIPANT, with RSVP set, as checked on the
  // first one below.
  for (int i = 0; i < 250; ++i) {
    out.attendees.push_back(
        CalendarAddress{"a" + std::to_string(i) + "@x", std::nullopt, "ACCEPTED", "CHAIR", false});
  }
  out.dtstart = CalendarDate{2024, 1, 15};
  out.dtend = CalendarDate{2024, 1, 16};
  const std::string request = write_ical_request(out, 0);
  auto read = parse_calendar_invite(request);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->method, "REQUEST");
  // 200 is also the most the reader keeps, as AttendeeLimit shows.
  ASSERT_EQ(read->event.attendees.size(), 200u);
  EXPECT_EQ(read->event.attendees[0],
            (CalendarAddress{"a0@x", std::nullopt, "NEEDS-ACTION", "REQ-PARTICIPANT", true}));
  EXPECT_EQ(read->event.status, "CONFIRMED");
  // The summary was not set, and it is written as an empty property, not left out. The CRLF on
  // both sides of the searched text makes sure that a whole line matches.
  EXPECT_NE(request.find("\r\nSUMMARY:\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nDTSTART;VALUE=DATE:20240115\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nDTSTAMP:19700101T000000Z\r\n"), std::string::npos);
}

// Uses a parser that shares no code with the writer, so a wrong escape or fold cannot be cancelled
// out by the same mistake in the reader.
TEST(ICalendar, IndependentReaderAgrees) {
  VANTREL_PYTHON_WITH(python, "icalendar");
  // The script splits its input at NUL and prints one value per line. The package returns a lone
  // ATTENDEE as a single object and several as a list, hence the wrapping into a list before the
  // loop.
  const std::string script = R"(
import sys
from icalendar import Calendar
data = open(sys.argv[1], 'rb').read()
for part in data.split(b'\0'):
    cal = Calendar.from_ical(part)
    print(str(cal.get('method')))
    for ev in cal.walk('VEVENT'):
        print(str(ev.get('uid')))
        print(str(ev.get('summary')))
        atts = ev.get('attendee')
        atts = atts if isinstance(atts, list) else [atts]
        for a in atts:
            print(str(a), a.params.get('PARTSTAT'), a.params.get('CN'))
)";
  const std::string reply = write_ical_reply(sample_event(), "me@example.org", "Me, Myself",
                                             CalendarAnswer::Accepted, 1705309200);
  OutgoingInvite out;
  out.uid = "u2,3";
  // Long enough to be folded, with a semicolon to escape and multi-byte characters near the end.
  // The script must print exactly this text again.
  out.summary = "Planning; long " + std::string(100, 'x') + " Grüße";
  out.organizer = CalendarAddress{"boss@example.org", "Boss", {}, {}, false};
  out.attendees = {CalendarAddress{"ann@example.org", "Ann, A", {}, {}, false},
                   CalendarAddress{"bob@example.org", std::nullopt, {}, {}, false}};
  out.dtstart = utc_time(2024, 1, 15, 9, 0, 0);
  out.dtend = utc_time(2024, 1, 15, 10, 0, 0);
  const std::string request = write_ical_request(out, 1705309200);
  // The separator is the character '\0', not the literal "\0", which would append nothing and
  // leave the script with one part.
  const auto result = testing::run_python_script(python, script, reply + '\0' + request);
  ASSERT_EQ(result.status, 0) << result.output;
  // One attendee line for the reply and two for the request. Bob has no common name, so Python
  // prints None for the missing parameter.
  EXPECT_EQ(result.lines(),
            (std::vector<std::string>{
                "REPLY", "uid-1;x", "Team, meeting", "mailto:me@example.org ACCEPTED Me, Myself",
                "REQUEST", "u2,3", out.summary, "mailto:ann@example.org NEEDS-ACTION Ann, A",
                "mailto:bob@example.org NEEDS-ACTION None"}));
}

// The writer's rules byte by byte: folding at 75 octets without splitting a character,
// TEXT escaping, common names, and the time forms; each text read back by the reader here and
// by python3-icalendar.
TEST(CalendarWriter, LinesAreWrittenByteByByteAndReadBackByBothReaders) {
  // written is computed while the table is being built, and the loop behind it only compares; what
  // names the row in a failure.
  struct Case {
    const char* what;
    std::string written;
    std::string expected;
  };
  auto line = [](std::string_view name, std::string_view value) {
    std::string out;
    write_content_line(out, name, {}, value);
    return out;
  };
  auto address = [](std::optional<std::string> cn) {
    std::string out;
    write_calendar_address(
        out, "ATTENDEE",
        CalendarAddress{"ann\t@example.org\x7F", std::move(cn), std::nullopt, std::nullopt, false});
    return out;
  };
  // An empty time writes nothing at all, not even the property name; the last row of the table
  // relies on this.
  auto time = [](CalendarTime t) {
    std::string out;
    write_calendar_time(out, "DTSTART", t);
    return out;
  };
  // berlin keeps utc set next to a tzid, so that the writer has to choose, and UTC wins. zoned
  // clears utc and carries a name with quotes and a semicolon; floating has neither.
  CalendarDateTime berlin = utc_time(2024, 5, 6, 7, 8, 9);
  berlin.tzid = "Europe/Berlin";
  CalendarDateTime zoned = berlin;
  zoned.utc = false;
  zoned.tzid = "Zone; \"A\"";
  CalendarDateTime floating = zoned;
  floating.tzid.reset();
  const std::string two = "\xC3\xA9";  // é
  // "SUMMARY:" takes 8 octets, so 67 letters fill a line of 75 exactly. With 66 letters the line
  // stands at 74, and the two-octet character would end at 76, so it moves whole to the next line.
  // A name made only of control characters still writes "CN=", while an empty one writes no CN.
  // Years have at least four digits: 987 becomes 0987 and 10000 keeps its five.
  const Case cases[] = {
      {"100 letters", line("SUMMARY", std::string(100, 'a')),
       "SUMMARY:" + std::string(67, 'a') + "\r\n " + std::string(33, 'a') + "\r\n"},
      {"67 letters stay", line("SUMMARY", std::string(67, 'a')),
       "SUMMARY:" + std::string(67, 'a') + "\r\n"},
      {"two octets after 74", line("SUMMARY", std::string(66, 'a') + two),
       "SUMMARY:" + std::string(66, 'a') + "\r\n " + two + "\r\n"},
      {"one octet after 74", line("SUMMARY", std::string(67, 'a')),
       "SUMMARY:" + std::string(67, 'a') + "\r\n"},
      {"escaping", line("SUMMARY", escape_text("a\\b;c,d")), "SUMMARY:a\\\\b\\;c\\,d\r\n"},
      {"line breaks", line("DESCRIPTION", escape_text("one\r\ntwo\x01\tthree: four")),
       "DESCRIPTION:one\\ntwo\tthree: four\r\n"},
      {"comma in a name", address("Sales, North"),
       "ATTENDEE;CN=\"Sales, North\":mailto:ann@example.org\r\n"},
      {"quotes dropped", address("Ann \"the\" Brave"),
       "ATTENDEE;CN=Ann the Brave:mailto:ann@example.org\r\n"},
      {"controls only", address(std::string("\x01\x02")),
       "ATTENDEE;CN=:mailto:ann@example.org\r\n"},
      {"empty name", address(std::string()), "ATTENDEE:mailto:ann@example.org\r\n"},
      {"year 987", time(CalendarDate{987, 3, 4}), "DTSTART;VALUE=DATE:09870304\r\n"},
      {"year 10000", time(CalendarDate{10000, 1, 2}), "DTSTART;VALUE=DATE:100000102\r\n"},
      {"second -1", time(unix_to_calendar_datetime(-1)), "DTSTART:19691231T235959Z\r\n"},
      {"date of -1", time(unix_to_calendar_date(-1)), "DTSTART;VALUE=DATE:19691231\r\n"},
      {"UTC over TZID", time(berlin), "DTSTART:20240506T070809Z\r\n"},
      {"zoned", time(zoned), "DTSTART;TZID=\"Zone; A\":20240506T070809\r\n"},
      {"floating", time(floating), "DTSTART:20240506T070809\r\n"},
      {"past 65535", time(unix_to_calendar_datetime(std::int64_t{2'005'949'145'600})), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
  // The last year written and the first past it.
  EXPECT_EQ(unix_to_calendar_date(std::int64_t{2'005'949'145'599}),
            CalendarTime(CalendarDate{65535, 12, 31}));
  // One second more would be year 65536, which does not fit the 16-bit year.
  EXPECT_EQ(unix_to_calendar_date(std::int64_t{2'005'949'145'600}), CalendarTime(std::monostate{}));

  // A request of 200 attendees with long, escaped and non-ASCII texts: no physical line passes
  // 75 octets, every one reads back here and in python3-icalendar.
  OutgoingInvite out;
  out.uid = "w-1@vantrel";
  out.summary = "Plan; " + std::string(90, 'x') + ", Grüße " + std::string(40, 'e') + two;
  out.description = "Line one\nLine two, \\ three";
  out.organizer = CalendarAddress{"boss@example.org", "Boss, The", {}, {}, false};
  for (int i = 0; i < 200; ++i)
    out.attendees.push_back(CalendarAddress{"a" + std::to_string(i) + "@x",
                                            "Name " + std::to_string(i) + ": room", std::nullopt,
                                            std::nullopt, false});
  // The start is a zoned time and the end a plain date. Each is written in its own form, as the
  // Python check at the end confirms for the end.
  out.dtstart = zoned;
  out.dtend = CalendarDate{2024, 5, 7};
  const std::string request = write_ical_request(out, -1);
  // Walks the physical lines, not the unfolded ones. The length leaves out the CRLF, and the
  // assertion on end also requires the last line to be terminated.
  for (std::size_t at = 0; at < request.size();) {
    const std::size_t end = request.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at, 75u) << request.substr(at, end - at);
    at = end + 2;
  }
  const auto back = parse_calendar_invite(request);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->event.summary, out.summary);
  EXPECT_EQ(back->event.description, out.description);
  EXPECT_EQ(back->event.attendees.size(), 200u);
  // The colon in the name would end the parameters if the value were not quoted, so this shows
  // that the quoting survives the round trip.
  EXPECT_EQ(back->event.attendees[199].cn, "Name 199: room");
  CalendarDateTime zone_read = zoned;
  zone_read.tzid = "Zone; A";  // as written: the quotes dropped
  EXPECT_EQ(back->event.dtstart, CalendarTime(zone_read));
  // A negative timestamp gives the last second of 1969.
  EXPECT_NE(request.find("\r\nDTSTAMP:19691231T235959Z\r\n"), std::string::npos);

  // Stands after the checks that need no Python, so those have run whatever happens here.
  VANTREL_PYTHON_WITH(python, "icalendar");
  // repr keeps the description, which contains a line break, on one output line. This is why the
  // expected text below shows the break as backslash-n and the single backslash doubled.
  const auto result = testing::run_python_script(python, R"(
import sys
from icalendar import Calendar
cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())
for ev in cal.walk('VEVENT'):
    print(str(ev.get('summary')))
    print(repr(str(ev.get('description'))))
    atts = ev.get('attendee')
    print(len(atts), atts[199].params.get('CN'))
    print(ev.get('dtstart').params.get('TZID'), ev.get('dtend').to_ical().decode())
)",
                                                 request);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.lines(),
            (std::vector<std::string>{out.summary, "'Line one\\nLine two, \\\\ three'",
                                      "200 Name 199: room", "Zone; A 20240507"}));
}

TEST(CalendarTimeText, Forms) {
  CalendarDateTime floating = utc_time(2024, 1, 5, 9, 3, 7);
  floating.utc = false;
  struct Case {
    CalendarTime time;
    const char* text;
    bool date;
  };
  // The year is padded to at least four digits and may grow beyond. A UTC and a floating time give
  // the same text, since no zone mark is written, so the text alone cannot tell them apart.
  for (const Case& c : {Case{CalendarDate{987, 1, 5}, "0987-01-05", true},
                        Case{CalendarDate{12345, 12, 31}, "12345-12-31", true},
                        Case{utc_time(2024, 1, 5, 9, 3, 7), "2024-01-05T09:03:07", false},
                        Case{floating, "2024-01-05T09:03:07", false}}) {
    EXPECT_EQ(calendar_time_text(c.time), c.text);
    EXPECT_EQ(is_date(c.time), c.date);
  }
}

TEST(SmallRoutines, CalendarDateTexts) {
  // The text is cut at dashes into exactly three numbers, each with an optional plus and any
  // leading zeros. Month and day are checked only against 1 to 12 and 1 to 31. Numbers too large
  // for their field are refused, not wrapped: 256 as a month would otherwise become 0. A leading
  // minus just makes the first part empty.
  const struct {
    std::optional<std::string_view> text;
    std::optional<CalendarDate> date;
  } cases[] = {
      {"2026-03-07", CalendarDate{2026, 3, 7}},
      {"+2026-03-07", CalendarDate{2026, 3, 7}},
      {"02026-003-007", CalendarDate{2026, 3, 7}},
      {"2027-02-29", CalendarDate{2027, 2, 29}},  // the month's length is not checked
      {"2026-02-31", CalendarDate{2026, 2, 31}},
      {"65535-12-31", CalendarDate{65535, 12, 31}},
      {std::nullopt, std::nullopt},
      {"2026-00-07", std::nullopt},
      {"2026-13-07", std::nullopt},
      {"2026-03-00", std::nullopt},
      {"2026-03-32", std::nullopt},
      {"2026-03", std::nullopt},
      {"2026-03-07-01", std::nullopt},
      {"2026-03-07-", std::nullopt},
      {"2026--07", std::nullopt},
      {"+-03-07", std::nullopt},
      {"2026-+-07", std::nullopt},
      {"2026-03-07T10:00", std::nullopt},
      {"65536-01-01", std::nullopt},
      {"2026-256-01", std::nullopt},
      {"-2026-03-07", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_calendar_date(c.text), c.date) << c.text.value_or("(none)");
}

}  // namespace
}  // namespace vantrel::mail
