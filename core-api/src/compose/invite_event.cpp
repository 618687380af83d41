/*
 * Turns an invite form into an iCalendar request. Validation comes first and yields the start and
 * end as calendar values; only when it passes are the text fields cleaned and the event written.
 * All-day and timed invites take separate branches that share one limit on the span. The functions
 * keep no state between calls.
 */
#include "vantrel/api/compose/invite_event.hpp"

#include <limits>
#include <utility>

#include "compose/compose_text.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::api::compose {
namespace {

constexpr std::size_t kInviteTextMax = 2000;
constexpr std::uint64_t kSignedMax =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Control characters but the line feed dropped, at most 2,000 characters; trimmed first unless
// `as_given` (the description keeps its white space).
std::string clean_invite_text(std::string_view in, bool as_given = false) {
  const std::string_view t = as_given ? in : proto::trim_white_space(in);
  std::string out;
  // Counts the code points kept, not bytes, and dropped controls do not use up the limit.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < t.size() && kept < kInviteTextMax;) {
    const text::Step st = text::utf8_step(t, i);
    if (!text::is_control(st.cp) || st.cp == '\n') {
      out.append(t.substr(i, st.len));
      ++kept;
    }
    i += st.len;
  }
  return out;
}

}  // namespace

ComposeResult<InviteTimes> check_invite_times(const ipc::NewInvite& invite) {
  const auto refused = std::unexpected(ErrorKind::InvalidDraft);
  if (proto::trim_white_space(invite.summary).empty()) return refused;
  if (invite.all_day) {
    const auto first = mail::parse_calendar_date(invite.start_date);
    const auto last = mail::parse_calendar_date(invite.end_date);
    if (!first || !last) return refused;
    const auto from = mail::calendar_date_to_unix(*first);
    const auto to = mail::calendar_date_to_unix(*last);
    if (!from || !to || *to < *from ||
        static_cast<std::uint64_t>(*to - *from) > ipc::kInviteSpanMaxSecs)
      return refused;
    // The end of an all-day event is exclusive in iCalendar, so one day (86,400 seconds) is added:
    // an event from the 5th to the 5th is written as ending on the 6th.
    InviteTimes days{*first, mail::unix_to_calendar_date(*to + 86'400)};
    if (std::holds_alternative<std::monostate>(days.end)) return refused;  // past the year 65535
    return days;
  }
  // A timed invite must end after it starts; the order test comes before the subtraction, which
  // would otherwise wrap in unsigned arithmetic. Bounding the end also bounds the start, so both
  // casts below keep their values.
  if (invite.start >= invite.end || invite.end - invite.start > ipc::kInviteSpanMaxSecs ||
      invite.end > kSignedMax)
    return refused;
  InviteTimes timed{mail::unix_to_calendar_datetime(static_cast<std::int64_t>(invite.start)),
                    mail::unix_to_calendar_datetime(static_cast<std::int64_t>(invite.end))};
  if (std::holds_alternative<std::monostate>(timed.end)) return refused;  // past the year 65535
  return timed;
}

ComposeResult<std::string> invite_event(const ipc::NewInvite& invite, std::string uid,
                                        mail::CalendarAddress organizer,
                                        std::vector<mail::CalendarAddress> attendees,
                                        std::uint64_t stamp) {
  auto times = check_invite_times(invite);
  if (!times) return std::unexpected(times.error());
  mail::OutgoingInvite event;
  event.uid = std::move(uid);
  event.summary = clean_invite_text(invite.summary);
  event.location = clean_invite_text(invite.location);
  event.description = clean_invite_text(invite.description, true);
  event.organizer = std::move(organizer);
  event.attendees = std::move(attendees);
  event.dtstart = std::move(times->start);
  event.dtend = std::move(times->end);
  // The stamp is capped at the largest signed value, so the cast cannot turn it negative.
  return mail::write_ical_request(event, static_cast<std::int64_t>(std::min(stamp, kSignedMax)));
}

}  // namespace vantrel::api::compose
