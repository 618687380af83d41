#pragma once
// The calendar invitation a draft carries: the interface's `NewInvite` checked for its summary
// and time range, then written as an iCalendar request with cleaned texts, the organiser and the
// attendees.

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/mail/export/icalendar.hpp"

namespace vantrel::api::compose {

struct InviteTimes {
  mail::CalendarTime start;  // a date for an all-day event, else a UTC date-time
  mail::CalendarTime end;
  friend bool operator==(const InviteTimes&, const InviteTimes&) = default;
};

// A summary that is not only white space; an all-day event from its two dates (the end date
// included: it ends at the start of the next day), a timed one from `start` below `end`; at most
// 366 days either way. invalid_draft otherwise.
ComposeResult<InviteTimes> check_invite_times(const ipc::NewInvite& invite);

// The invitation's iCalendar request: the times checked; summary and location trimmed; the
// three texts without control characters (a line feed kept) and cut to 2,000 characters; the time
// stamp clamped to the largest signed 64-bit value.
ComposeResult<std::string> invite_event(const ipc::NewInvite& invite, std::string uid,
                                        mail::CalendarAddress organizer,
                                        std::vector<mail::CalendarAddress> attendees,
                                        std::uint64_t stamp);

}  // namespace vantrel::api::compose
