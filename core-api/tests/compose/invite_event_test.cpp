// The calendar invitation of a draft: the time range checks of all-day and timed events, and the
// written request with its cleaned texts and clamped time stamp.

#include "vantrel/api/compose/invite_event.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantrel::api::compose {
namespace {

// Both dates are optional so that a case can leave one out or pass text that is no plain date.
ipc::NewInvite all_day(std::optional<std::string> from, std::optional<std::string> to) {
  ipc::NewInvite i;
  i.summary = "Harbour walk";
  i.all_day = true;
  i.start_date = std::move(from);
  i.end_date = std::move(to);
  return i;
}

// Takes Unix seconds for both ends and leaves the all_day field at its default.
ipc::NewInvite timed(std::uint64_t start, std::uint64_t end) {
  ipc::NewInvite i;
  i.summary = "Harbour walk";
  i.start = start;
  i.end = end;
  return i;
}

// Each case gives either the expected calendar times or nullopt, which stands for a refusal with
// InvalidDraft. The stored end of an all-day event is the day after the last one: a walk on 1
// March alone runs from 1 March to 2 March.
TEST(SmallRoutines, InviteTimes) {
  constexpr std::uint64_t t = 1'740'787'200;  // 2025-03-01T00:00:00Z
  const mail::CalendarTime march_1 = mail::CalendarDate{2025, 3, 1};
  // The times are valid here, so only the summary of spaces can cause the refusal.
  ipc::NewInvite blank = timed(t, t + 3600);
  blank.summary = "   ";
  const struct {
    const char* name;
    ipc::NewInvite invite;
    std::optional<InviteTimes> times;
  } cases[] = {
      {"one day", all_day("2025-03-01", "2025-03-01"),
       InviteTimes{march_1, mail::CalendarDate{2025, 3, 2}}},
      // The end date lies 366 days after the start (2026 is no leap year).
      {"366 days", all_day("2025-03-01", "2026-03-02"),
       InviteTimes{march_1, mail::CalendarDate{2026, 3, 3}}},
      {"367 days", all_day("2025-03-01", "2026-03-03"), std::nullopt},
      {"ends before it starts", all_day("2025-03-02", "2025-03-01"), std::nullopt},
      {"no end date", all_day("2025-03-01", std::nullopt), std::nullopt},
      {"a date with a time", all_day("2025-03-01T10:00", "2025-03-01"), std::nullopt},
      {"timed", timed(t, t + 3600),
       InviteTimes{mail::unix_to_calendar_datetime(t), mail::unix_to_calendar_datetime(t + 3600)}},
      {"exactly 366 days", timed(t, t + 31'622'400),
       InviteTimes{mail::unix_to_calendar_datetime(t),
                   mail::unix_to_calendar_datetime(t + 31'622'400)}},
      {"one second longer", timed(t, t + 31'622'401), std::nullopt},
      {"start equals end", timed(t, t), std::nullopt},
      {"past the signed range", timed(std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 60),
       std::nullopt},
      {"a summary of spaces", blank, std::nullopt},
  };
  // Both forms allow 366 days at most. For timed events that is 366 x 86,400 = 31,622,400 seconds,
  // so one second more is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_invite_times(c.invite);
    if (!c.times) {
      // This must stop the case on failure, because error() may only be read when no value is
      // held.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrorKind::InvalidDraft);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.times);
    }
  }
}

TEST(SmallRoutines, InviteEventCleansItsTextsAndClampsTheStamp) {
  // The two times lie 3,600 seconds apart, so the time check passes and the texts are what is
  // tested.
  ipc::NewInvite invite = timed(1'740'787'200, 1'740'790'800);
  invite.summary = "  Harbour\twalk  ";
  // The raw text has 30 + 2,500 = 2,530 characters. Cleaning drops the tab but keeps the line
  // feed, which leaves 2,529, and the cut then leaves 2,000.
  invite.description = "Bring\tboots.\nMeet at the pier." + std::string(2500, 'x');
  mail::CalendarAddress organizer{"ada@quenvale.test", "Ada", std::nullopt, std::nullopt, false};
  auto text = invite_event(invite, "uid-1@quenvale.test", organizer,
                           {{"grace@quenvale.test", "Grace", std::nullopt, std::nullopt, false}},
                           1'740'000'000);
  ASSERT_TRUE(text);
  // Read back by our own reader: the texts as cleaned, the times and the people kept.
  auto read = mail::parse_calendar_invite(*text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->event.summary, "Harbourwalk");
  EXPECT_TRUE(read->event.description.starts_with("Bringboots.\nMeet at the pier.x"));
  EXPECT_EQ(read->event.description.size(), 2000u);
  EXPECT_EQ(read->event.dtstart, mail::unix_to_calendar_datetime(1'740'787'200));
  ASSERT_TRUE(read->event.organizer);
  EXPECT_EQ(read->event.organizer->address, "ada@quenvale.test");
  ASSERT_EQ(read->event.attendees.size(), 1u);
  EXPECT_EQ(read->event.attendees[0].address, "grace@quenvale.test");
  // 1,740,000,000 is 21:20 UTC on 19 February 2025. The stamp comes from the last argument, not
  // from the start of the event on 1 March.
  EXPECT_NE(text->find("DTSTAMP:20250219T"), std::string::npos) << *text;
  // A stamp past the signed range is clamped, not wrapped to a negative time.
  auto clamped = invite_event(invite, "uid-1@quenvale.test", organizer, {},
                              std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(clamped);
  // Wrapped to signed, the largest value would be -1, one second before 1970, and the stamp would
  // begin with 1969.
  EXPECT_EQ(clamped->find("DTSTAMP:19"), std::string::npos) << *clamped;

  // An end equal to the start is refused here too, so a caller gets the time check without making
  // it first.
  invite.end = invite.start;
  EXPECT_EQ(invite_event(invite, "u", organizer, {}, 0).error(), ErrorKind::InvalidDraft);
}

}  // namespace
}  // namespace vantrel::api::compose
