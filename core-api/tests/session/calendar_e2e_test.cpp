// An invitation between two running sessions: Ada attaches one to a draft to Bob and sends it;
// Bob's stored message offers it (a received message, its calendar attachment), its view shows
// the event in the conversation, and Bob's answer goes into a draft whose reply calendar an
// independent reader takes, with the answer kept in Bob's invitation answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer_fixture.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/calendar.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::api {
namespace {

using namespace transfer_testing;

class CalendarAnswersE2e : public TwoSessions<CalendarAnswersE2e> {
 public:
  static constexpr const char* kAdaAccount = "calendar-ada";
  static constexpr const char* kBobAccount = "calendar-bob";
};

TEST_F(CalendarAnswersE2e, BobAnswersAdasInvitationAccepted) {
  VANTREL_PYTHON_WITH(python, "icalendar");
  const std::string ada = testing::session_address_text(*ada_);
  const std::string bob = testing::session_address_text(*bob_);
  ipc::DraftInput in;
  in.to = {bob};
  in.subject = "Planning on Monday";
  in.html = "<p>See the invitation.</p>";
  const std::string draft = save_with(ada_, in, {});
  const std::uint64_t start = session_now_secs(*ada_) + 86'400;
  ipc::NewInvite invite{"Planning", "Room 4", "", start, start + 3600, false, {}, {}};
  ASSERT_TRUE(shared_session_world().run(attach_invite_to_draft(ada_, draft, invite)));
  in.id = draft;
  auto sent =
      compose_on<ipc::SendScheduled>(ada_, [in](compose::ComposeStore& st, std::uint64_t now) {
        return compose::build_outgoing_message(st, in, ipc::SendRequest{5, std::nullopt}, now);
      });
  ASSERT_TRUE(sent) << proto::error_code(sent.error());
  advance(5s);
  auto received = listed_id(bob_, "inbox", in.subject);
  ASSERT_TRUE(received);

  // The received message offers its calendar attachment once its content is in.
  InvitationSource source;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = shared_session_world().run(read_invitation(bob_, *received, 0));
        if (r) source = std::move(*r);
        return r && source.invitation.has_value();
      },
      30s));
  EXPECT_EQ(source.origin, static_cast<std::uint8_t>(proto::MailOrigin::Received));
  EXPECT_EQ(source.sender_address, ada);
  const auto view = calendar_invite_view(0, *source.invitation);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->method, "request");
  EXPECT_EQ(view->summary, "Planning");
  ASSERT_TRUE(view->start);
  EXPECT_EQ(view->start->utc, static_cast<std::int64_t>(start));
  ASSERT_TRUE(view->organizer);
  EXPECT_EQ(view->organizer->address, ada);
  ASSERT_EQ(view->attendees.size(), 1u);
  // The attendee is named as Ada's contacts name Bob.
  EXPECT_EQ(view->attendees[0], (ipc::InvitePartyView{bob, "bob", "needs_action"}));
  // The conversation shows the same invitation with the message.
  auto conversation = on_store<ipc::ConversationView>(
      bob_, [&](mail::MailState& state, store::Store& st) -> std::optional<ipc::ConversationView> {
        auto v = build_conversation_view(state.mailbox, &st, proto::id16_to_hex(*received));
        if (!v) return std::nullopt;
        return std::move(*v);
      });
  ASSERT_TRUE(conversation);
  ASSERT_EQ(conversation->messages.size(), 1u);
  EXPECT_EQ(conversation->messages[0].invite, view);

  // An index past the attachments, or a message id the mailbox lacks, offers nothing.
  auto past = shared_session_world().run(read_invitation(bob_, *received, 1));
  ASSERT_TRUE(past);
  EXPECT_FALSE(past->invitation);
  auto unknown = shared_session_world().run(read_invitation(bob_, proto::Id16{}, 0));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->origin, 255);
  EXPECT_FALSE(unknown->sender_address);

  // Bob answers "accepted".
  const std::string text(source.invitation->begin(), source.invitation->end());
  const auto parsed = mail::parse_calendar_invite(text);
  ASSERT_TRUE(parsed);
  const std::string reply = write_invite_reply(
      parsed->event, bob, "", mail::CalendarAnswer::Accepted, session_now_secs(*bob_));
  ipc::DraftInput answer;
  answer.to = {ada};
  answer.subject = "Accepted: Planning";
  answer.html = "<p>Accepted.</p>";
  auto stored = shared_session_world().run(store_invite_reply(
      bob_, answer, proto::Bytes(reply.begin(), reply.end()), ipc::SendRequest{5, std::nullopt},
      parsed->event.uid, proto::InviteAnswer::Accepted));
  ASSERT_TRUE(stored) << proto::error_code(stored.error());
  auto draft_view =
      compose_on<ipc::DraftView>(bob_, [id = stored->id](compose::ComposeStore& st, std::uint64_t) {
        return compose::draft_view(st, id);
      });
  ASSERT_TRUE(draft_view) << proto::error_code(draft_view.error());
  ASSERT_EQ(draft_view->attachments.size(), 1u);
  EXPECT_EQ(draft_view->attachments[0].name, "reply.ics");
  EXPECT_EQ(draft_view->attachments[0].mime, "text/calendar");

  const std::string script = R"(
import sys
from icalendar import Calendar
cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())
print(str(cal.get('method')))
for ev in cal.walk('VEVENT'):
    print(str(ev.get('uid')))
    a = ev.get('attendee')
    print(str(a), a.params.get('PARTSTAT'))
)";
  const auto read = testing::run_python_script(python, script, reply);
  ASSERT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(read.lines(),
            (std::vector<std::string>{"REPLY", parsed->event.uid, "mailto:" + bob + " ACCEPTED"}));

  auto answers = shared_session_world().run(load_invite_answers(*bob_));
  ASSERT_TRUE(answers) << proto::error_code(answers.error());
  ASSERT_TRUE(answers->entries.contains(parsed->event.uid));
  EXPECT_EQ(answers->entries.at(parsed->event.uid).answer, proto::InviteAnswer::Accepted);
}

}  // namespace
}  // namespace vantrel::api
