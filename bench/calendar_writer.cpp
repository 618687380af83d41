// A meeting invitation to 200 attendees (each with a name that needs quoting) written as its
// iCalendar request, beside the same lines, already prepared, joined without folding: the least
// any writer of these bytes must do. The request's target: at most 1.5 times the reference.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/export/content_lines.hpp"
#include "vantrel/mail/export/icalendar.hpp"

namespace {

using namespace vantrel;

// Builds one fixed invitation and times two ways of turning it into text. The first benchmark
// hands the invitation to write_ical_request in every pass; the second has its lines escaped and
// quoted once by prepared(), before timing starts, and times only the string appends. The literals
// in prepared() must stay in step with the invitation's times, or the two timings no longer cover
// the same content.
mail::OutgoingInvite invitation() {
  mail::OutgoingInvite out;
  out.uid = "0f3c9a1e5b7d4c2a8e6f1b3d5a7c9e0f@vantrel";
  out.summary = "Quarterly planning, budget; and the harbour walk afterwards";
  out.location = "Pier 4, room 12";
  out.description = "Agenda:\n1. Budget\n2. Hiring, contractors; travel\n3. Walk";
  out.organizer = mail::CalendarAddress{"ada.0st5-5pgz-bedf", "Ada Lovelace", {}, {}, false};
  for (int i = 0; i < 200; ++i) {
    // The comma in each name is what makes it need quotes as a parameter value: attendee 0 is
    // "Member 0, Team North".
    out.attendees.push_back(mail::CalendarAddress{"member" + std::to_string(i) + ".4k2m-77qa-x9p3",
                                                  "Member " + std::to_string(i) + ", Team North",
                                                  {},
                                                  {},
                                                  false});
  }
  // 1'798'794'000 is 2027-01-01 09:00 UTC and the end is 3,600 seconds later; prepared() repeats
  // both as literals.
  out.dtstart = mail::unix_to_calendar_datetime(1'798'794'000);
  out.dtend = mail::unix_to_calendar_datetime(1'798'797'600);
  return out;
}

// One content line in parts. Value and parameters are held ready to write, since the join neither
// escapes nor quotes.
struct Line {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
};

// The request's lines with their escaped values and prepared parameters.
std::vector<Line> prepared(const mail::OutgoingInvite& in) {
  // These sixteen lines, one per attendee and two closing ones make 218 for 200 attendees. The
  // organizer's name goes in without quotes, which holds only while it has no comma, semicolon or
  // colon.
  std::vector<Line> lines = {
      {"BEGIN", {}, "VCALENDAR"},
      {"VERSION", {}, "2.0"},
      {"PRODID", {}, "-//Vantrel//Vantrel Mail//EN"},
      {"CALSCALE", {}, "GREGORIAN"},
      {"METHOD", {}, "REQUEST"},
      {"BEGIN", {}, "VEVENT"},
      {"UID", {}, mail::escape_text(in.uid)},
      {"DTSTAMP", {}, "20270101T080000Z"},
      {"DTSTART", {}, "20270101T090000Z"},
      {"DTEND", {}, "20270101T100000Z"},
      {"SEQUENCE", {}, "0"},
      {"STATUS", {}, "CONFIRMED"},
      {"SUMMARY", {}, mail::escape_text(in.summary)},
      {"LOCATION", {}, mail::escape_text(in.location)},
      {"DESCRIPTION", {}, mail::escape_text(in.description)},
      {"ORGANIZER", {{"CN", *in.organizer.cn}}, "mailto:" + in.organizer.address}};
  for (const auto& a : in.attendees) {
    lines.push_back({"ATTENDEE",
                     {{"CN", mail::quote_param_value(*a.cn)},
                      {"ROLE", "REQ-PARTICIPANT"},
                      {"PARTSTAT", "NEEDS-ACTION"},
                      {"RSVP", "TRUE"}},
                     "mailto:" + a.address});
  }
  lines.push_back({"END", {}, "VEVENT"});
  lines.push_back({"END", {}, "VCALENDAR"});
  return lines;
}

void BM_WriteRequest200(benchmark::State& state) {
  const auto in = invitation();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // 1'798'790'400 is 2027-01-01 08:00 UTC, the DTSTAMP literal in prepared().
    std::string text = mail::write_ical_request(in, 1'798'790'400);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteRequest200)->Unit(benchmark::kMicrosecond);

// The reference: the prepared lines joined as content lines, no folding.
void BM_SameLinesUnfolded(benchmark::State& state) {
  const auto lines = prepared(invitation());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string starts empty in every pass, so its growth is part of the reference's time.
    std::string text;
    for (const auto& l : lines) {
      text += l.name;
      for (const auto& [name, value] : l.params) {
        text += ';';
        text += name;
        text += '=';
        text += value;
      }
      text += ':';
      text += l.value;
      // No line is broken here: attendee 0's runs to 117 characters before its CRLF, past the 75
      // octets at which iCalendar folds.
      text += "\r\n";
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SameLinesUnfolded)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
