/*
 * Checks calendar invitations from file text to draft: reading a file into a view, writing a reply
 * calendar, and attaching invitations and replies to drafts. The first tests build small iCalendar
 * files with calendar() and event() and read them through calendar_invite_view or
 * parse_calendar_invite. The later ones use DraftWorld, a compose store over a record in memory
 * with two contacts, and read the attachment back out of the stored draft. The draft tests pass
 * the time in as kNow, so due times do not depend on the clock. One reply is also read by Python's
 * icalendar package, so that the project's own parser is not its only judge.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/session/calendar.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::api {
namespace {

// Copies the bytes unchanged, so text that is not valid UTF-8 reaches the code under test as it
// is.
proto::Bytes file_of(std::string_view text) { return proto::Bytes(text.begin(), text.end()); }

// An empty method leaves the METHOD line out altogether instead of writing one without a value.
// The events are inserted as they are and must end in CRLF.
std::string calendar(std::string_view method, std::string_view events) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n";
  if (!method.empty()) out += "METHOD:" + std::string(method) + "\r\n";
  out += events;
  out += "END:VCALENDAR\r\n";
  return out;
}

// The extra text must be empty or whole lines ending in CRLF; otherwise END:VEVENT would run on
// from the last property and the event would not be closed.
std::string event(std::string_view uid, std::string_view extra) {
  return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nDTSTAMP:20260101T000000Z\r\n" +
         std::string(extra) + "END:VEVENT\r\n";
}

TEST(CalendarInvites, TheViewOfAnInvitationFile) {
  const std::string request =
      calendar("Request",
               event("u-1",
                     "SUMMARY:Plan <b>review</b>\r\nLOCATION:Room 4\r\nDTSTART:20260105T090000Z\r\n"
                     "DTEND;TZID=Europe/Berlin:20260105T110000\r\nRRULE:FREQ=WEEKLY\r\n"
                     "ORGANIZER;CN=Ann:mailto:ann@example.test\r\n"
                     "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION:mailto:bob@example.test\r\n"
                     "ATTENDEE;PARTSTAT=Accepted:mailto:cy@example.test\r\n"
                     "ATTENDEE:mailto:dee@example.test\r\n") +
                   event("u-2", "SUMMARY:Second\r\n") + event("u-3", "SUMMARY:Third\r\n"));
  const auto v = calendar_invite_view(3, file_of(request));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->attachment_index, 3u);
  // The file says "Request"; the view gives the method in lower case.
  EXPECT_EQ(v->method, "request");
  EXPECT_EQ(v->uid, "u-1");
  // Peer-written text stays text: no markup is interpreted or added.
  EXPECT_EQ(v->summary, "Plan <b>review</b>");
  EXPECT_EQ(v->location, "Room 4");
  EXPECT_FALSE(v->cancelled);
  EXPECT_TRUE(v->recurring);
  // The view describes the first of the three events and only counts the other two.
  EXPECT_EQ(v->more_events, 2u);
  ASSERT_TRUE(v->start && v->end);
  // 1 January 2026 00:00 UTC is 1,767,225,600; four days (345,600) and nine hours (32,400) later
  // gives this value.
  EXPECT_EQ(v->start->utc, 1'767'603'600);
  EXPECT_EQ(v->start->local, "2026-01-05T09:00:00");
  EXPECT_EQ(v->start->tzid, std::nullopt);
  EXPECT_FALSE(v->start->all_day);
  // The local time is the one written in the file, not converted to UTC; the zone stands beside it
  // in tzid.
  EXPECT_EQ(v->end->local, "2026-01-05T11:00:00");
  EXPECT_EQ(v->end->tzid, "Europe/Berlin");
  EXPECT_EQ(v->organizer, (ipc::InvitePartyView{"ann@example.test", "Ann", std::nullopt}));
  // NEEDS-ACTION becomes needs_action and Accepted becomes accepted. A missing CN or PARTSTAT
  // stays nullopt and is not filled with a default, and the order is that of the file.
  EXPECT_EQ(v->attendees,
            (std::vector<ipc::InvitePartyView>{{"bob@example.test", "Bob", "needs_action"},
                                               {"cy@example.test", std::nullopt, "accepted"},
                                               {"dee@example.test", std::nullopt, std::nullopt}}));

  // A date-only event in a file without METHOD.
  const auto day =
      calendar_invite_view(0, file_of(calendar("", event("d", "DTSTART;VALUE=DATE:20260301\r\n"))));
  ASSERT_TRUE(day && day->start);
  // Without a METHOD line the view still exists and its method is empty.
  EXPECT_EQ(day->method, std::nullopt);
  EXPECT_TRUE(day->start->all_day);
  EXPECT_EQ(day->start->local, "2026-03-01");
  EXPECT_EQ(day->end, std::nullopt);
  EXPECT_EQ(day->more_events, 0u);
  EXPECT_FALSE(day->recurring);
}

TEST(CalendarInvites, CancelledByMethodInAnyCaseOrByTheExactStatus) {
  const struct {
    std::string method;
    std::string status;
    bool cancelled;
  } cases[] = {
      {"CANCEL", "", true},
      {"cancel", "", true},
      {"REQUEST", "STATUS:CANCELLED\r\n", true},
      {"REQUEST", "STATUS:CONFIRMED\r\n", false},
      {"REQUEST", "STATUS:cancelled\r\n", false},
      {"PUBLISH", "", false},
  };
  // The method counts in any case, the status only in capitals: "cancel" cancels the event, while
  // "STATUS:cancelled" under REQUEST does not.
  for (const auto& c : cases) {
    const auto v = calendar_invite_view(0, file_of(calendar(c.method, event("x", c.status))));
    ASSERT_TRUE(v) << c.method;
    EXPECT_EQ(v->cancelled, c.cancelled) << c.method << " " << c.status;
  }
}

TEST(CalendarInvites, AFileThatIsNotAnInvitationGivesNoView) {
  // The byte E9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, and the
  // CR after it cannot continue one.
  std::string latin1 = calendar("REQUEST", event("x", "SUMMARY:Caf\xE9\r\n"));
  EXPECT_FALSE(calendar_invite_view(0, file_of(latin1)));
  EXPECT_FALSE(calendar_invite_view(0, file_of("not a calendar")));
  // A well-formed calendar without an event has nothing to show and gives no view either.
  EXPECT_FALSE(calendar_invite_view(0, file_of(calendar("REQUEST", ""))));
  EXPECT_FALSE(calendar_invite_view(0, {}));
}

TEST(CalendarInvites, TheReplyCalendarAnswersAsTheUser) {
  const auto invite =
      mail::parse_calendar_invite(calendar("REQUEST", event("u-9", "SUMMARY:Sync\r\n")));
  ASSERT_TRUE(invite);
  // The largest possible time lies far beyond any four-digit year; the reply must still come out
  // as a calendar that parses.
  const std::string reply =
      write_invite_reply(invite->event, "bob@example.test", "Bob", mail::CalendarAnswer::Tentative,
                         std::numeric_limits<std::uint64_t>::max());
  const auto back = mail::parse_calendar_invite(reply);
  ASSERT_TRUE(back);
  // The parser keeps the method and the PARTSTAT as written, in capitals, unlike the view.
  EXPECT_EQ(back->method, "REPLY");
  EXPECT_EQ(back->event.uid, "u-9");
  ASSERT_EQ(back->event.attendees.size(), 1u);
  EXPECT_EQ(back->event.attendees[0].address, "bob@example.test");
  EXPECT_EQ(back->event.attendees[0].partstat, "TENTATIVE");
}

// --- answering and attaching, over one compose store

constexpr std::uint64_t kNow = 1'767'000'000;

// Members are built in the order they are declared, so record, context and mailbox must stay above
// store, which is made from them. Ann and Cy are the only contacts; a draft to another address is
// refused.
struct DraftWorld {
  DraftWorld() : mailbox(mail::new_mailbox({}, {})), store(record, context, mailbox) {
    context.contacts.push_back({"ann.1111", "Ann"});
    context.contacts.push_back({"cy.2222", "Cy"});
  }
  // Returns a copy, so later changes in the store do not show in it. The id must be well formed
  // and name a stored draft, since both results are dereferenced unchecked.
  compose::ComposeDraft draft(const std::string& id) {
    return *store.get_draft(*compose::read_draft_id(id));
  }
  compose::ComposeRecord record;
  compose::ComposeContext context;
  mail::Mailbox mailbox;
  compose::RecordComposeStore store;
};

// Returns the first attachment of that name, or null. The pointer leads into d, so the caller has
// to keep the draft in a variable while using it.
const compose::ComposeAttachment* attachment_named(const compose::ComposeDraft& d,
                                                   std::string_view name) {
  for (const auto& a : d.attachments)
    if (a.name == name) return &a;
  return nullptr;
}

TEST(CalendarAnswersDrafts, TheAnswerDraftCarriesAReplyAnIndependentReaderAccepts) {
  VANTREL_PYTHON_WITH(python, "icalendar");
  const auto invite = mail::parse_calendar_invite(
      calendar("REQUEST", event("plan-7@example.test",
                                "SUMMARY:Plan; review\r\nDTSTART:20260105T090000Z\r\n"
                                "ORGANIZER;CN=Ann:mailto:ann.1111\r\n"
                                "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob.3333\r\n")));
  ASSERT_TRUE(invite);
  // The comma in "Bob, B." matters: a CN parameter with a comma has to be quoted in the file, and
  // the independent reader must give the name back whole.
  const std::string reply = write_invite_reply(invite->event, "bob.3333", "Bob, B.",
                                               mail::CalendarAnswer::Accepted, kNow);
  DraftWorld w;
  ipc::DraftInput input;
  input.to = {"ann.1111"};
  input.subject = "Accepted: Plan; review";
  input.html = "<p>See you</p>";
  auto stored = store_invite_reply(w.store, input, proto::Bytes(reply.begin(), reply.end()),
                                   ipc::SendRequest{5, std::nullopt}, kNow);
  // The result has two layers. A refusal sits in the inner one: for the stranger further down the
  // outer result holds and the inner one is NotAContact.
  ASSERT_TRUE(stored && *stored) << proto::error_code(stored ? stored->error() : stored.error());
  // The 5 in the send request is a delay in seconds, counted from the time passed in.
  EXPECT_EQ((*stored)->due_at, kNow + 5);
  const compose::ComposeDraft d = w.draft((*stored)->id);
  const auto* file = attachment_named(d, kReplyCalendarName);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->inline_);
  EXPECT_EQ(file->mime, "text/calendar");

  const std::string script = R"(
import sys
from icalendar import Calendar
cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())
print(str(cal.get('method')))
for ev in cal.walk('VEVENT'):
    print(str(ev.get('uid')))
    a = ev.get('attendee')
    print(str(a), a.params.get('PARTSTAT'), a.params.get('CN'))
)";
  const auto read =
      testing::run_python_script(python, script, std::string(file->data.begin(), file->data.end()));
  ASSERT_EQ(read.status, 0) << read.output;
  // One line for the method, then for the single event its uid and the attendee with status and
  // name.
  EXPECT_EQ(read.lines(), (std::vector<std::string>{"REPLY", "plan-7@example.test",
                                                    "mailto:bob.3333 ACCEPTED Bob, B."}));

  // A refused draft answers its kind and stores nothing.
  input.to = {"stranger.9999"};
  const std::size_t before = w.record.drafts.size();
  stored = store_invite_reply(w.store, input, proto::Bytes(reply.begin(), reply.end()),
                              ipc::SendRequest{5, std::nullopt}, kNow);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->error(), proto::ErrorKind::NotAContact);
  EXPECT_EQ(w.record.drafts.size(), before);
}

TEST(CalendarAnswersDrafts, AnInvitationIsAttachedToADraftForItsRecipients) {
  DraftWorld w;
  const CalendarIdentity own{"bob.3333", "Bob"};
  ipc::NewInvite invite{"Launch", "Hall", "", 1'767'600'000, 1'767'603'600, false, {}, {}};
  ipc::DraftInput input;
  input.to = {"ann.1111"};
  input.cc = {"cy.2222"};
  const std::string id = compose::save_draft(w.store, input, kNow).value().id;
  const auto view = attach_invite_to_draft(w.store, id, invite, own, "launch-1@vantrel", kNow);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->name, kInviteCalendarName);
  const compose::ComposeDraft d = w.draft(id);
  const auto* file = attachment_named(d, kInviteCalendarName);
  ASSERT_NE(file, nullptr);
  const auto back = mail::parse_calendar_invite(
      std::string_view(reinterpret_cast<const char*>(file->data.data()), file->data.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->method, "REQUEST");
  EXPECT_EQ(back->event.organizer->address, "bob.3333");
  // The attendees are the draft's recipients, To before Cc, so Ann comes first and Cy second; the
  // invitation itself named none.
  ASSERT_EQ(back->event.attendees.size(), 2u);
  EXPECT_EQ(back->event.attendees[1].address, "cy.2222");
  EXPECT_EQ(mail::calendar_date_to_unix(back->event.dtstart), 1'767'600'000);

  EXPECT_EQ(back->event.uid, "launch-1@vantrel");
  EXPECT_EQ(view->size, file->data.size());

  // An all-day event takes its given dates and ends at the start of the day after its last.
  ipc::NewInvite day{"Offsite", "", "", 0, 86'400, true, "2026-02-03", "+2026-2-4"};
  // The dates come from the two date texts, not from the seconds 0 and 86,400. "+2026-2-4" is read
  // as 4 February despite the sign and the missing zeros, so the end becomes 20260205.
  ASSERT_TRUE(attach_invite_to_draft(w.store, id, day, own, "offsite-1@vantrel", kNow));
  // Binding the reference to a member of the returned copy keeps the whole copy alive until the
  // end of the test.
  const auto& files = w.draft(id).attachments;
  ASSERT_EQ(files.size(), 2u);
  const std::string text(files[1].data.begin(), files[1].data.end());
  // The line breaks on both sides make the search match a whole line, not part of a longer one.
  EXPECT_NE(text.find("\r\nDTSTART;VALUE=DATE:20260203\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDTEND;VALUE=DATE:20260205\r\n"), std::string::npos) << text;

  ipc::DraftInput lonely;
  const std::string alone = compose::save_draft(w.store, lonely, kNow).value().id;
  // In order: a draft without recipients, an id that is not hexadecimal, a well-formed id that no
  // draft has, and an event that ends at 5 before it starts at 10. The two bad ids get the same
  // answer.
  const struct {
    std::string id;
    ipc::NewInvite invite;
    proto::ErrorKind error;
  } refused[] = {
      {alone, invite, proto::ErrorKind::NoRecipients},
      {std::string(32, 'g'), invite, proto::ErrorKind::NotFound},
      {std::string(32, '0'), invite, proto::ErrorKind::NotFound},
      {id, ipc::NewInvite{"Back", "", "", 10, 5, false, {}, {}}, proto::ErrorKind::InvalidDraft},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(attach_invite_to_draft(w.store, c.id, c.invite, own, "u@vantrel", kNow).error(),
              c.error)
        << c.id;
  }
  // The refusals left both drafts as they were: none attached to the first, and still two on the
  // second.
  EXPECT_TRUE(w.draft(alone).attachments.empty());
  EXPECT_EQ(w.draft(id).attachments.size(), 2u);
}

}  // namespace
}  // namespace vantrel::api
