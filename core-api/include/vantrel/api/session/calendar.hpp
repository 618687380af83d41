#pragma once
// Calendar invitations carried as attached iCalendar files: the view the conversation shows for
// one (its peer-written texts stay plain text fields, never markup), and the reply calendar the
// user's answer sends.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/mail/export/icalendar.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

// One organizer or attendee: the address, the name when the file gives one, and the
// participation status with ASCII letters lower-cased and "-" as "_" (NEEDS-ACTION becomes
// needs_action).
ipc::InvitePartyView calendar_attendee_view(const mail::CalendarAddress& attendee);

// The view of an invitation file, or none when the file is not UTF-8 or does not parse as an
// invitation (the message is then shown without one). method lower-cased; cancelled for the
// method "cancel" (any case) or the STATUS "CANCELLED" exactly; start and end with the Unix time
// where it can be computed, the time as written, the zone name and whether it is a date;
// moreEvents counts the events after the first.
std::optional<ipc::CalendarInviteView> calendar_invite_view(std::uint32_t attachment_index,
                                                            std::span<const std::uint8_t> file);

// The reply calendar (METHOD:REPLY) answering `invitation` as `address` with `display_name`; the
// reply time is taken as at most the largest signed 64-bit value.
std::string write_invite_reply(const mail::CalendarEvent& invitation, std::string_view address,
                               std::string_view display_name, mail::CalendarAnswer answer,
                               std::uint64_t reply_time);

// The user as a calendar names them: the address and the display name (empty for none).
struct CalendarIdentity {
  std::string address;
  std::string display_name;
};

inline constexpr std::string_view kCalendarLogTarget = "vantrel::api::session::calendar";
inline constexpr std::string_view kReplyCalendarName = "reply.ics";
inline constexpr std::string_view kInviteCalendarName = "invite.ics";
inline constexpr std::string_view kCalendarMediaType = "text/calendar";

// The answer draft: saved, given the reply calendar as the ordinary attachment "reply.ics"
// ("text/calendar"), then scheduled to send with `request`. A failing step answers its kind as a
// value, so that what the earlier steps stored is still committed.
compose::ComposeResult<KindResult<ipc::SendScheduled>> store_invite_reply(
    compose::ComposeStore& store, const ipc::DraftInput& draft, std::span<const std::uint8_t> reply,
    const ipc::SendRequest& request, std::uint64_t now);

// A new invitation (METHOD:REQUEST, UID `uid`) from `own` as organizer to the draft's to and cc
// recipients (at most 200, each named as the account's contacts name that address), attached to
// the draft as "invite.ics" ("text/calendar"); the attachment's view. not_found for an id that is
// no draft, no_recipients for a draft with neither to nor cc, invalid_draft for an event that
// `check_invite_times` refuses, and the attachment's kinds.
compose::ComposeResult<ipc::DraftAttachmentView> attach_invite_to_draft(
    compose::ComposeStore& store, std::string_view draft_id, const ipc::NewInvite& invite,
    const CalendarIdentity& own, const std::string& uid, std::uint64_t now);

// What a stored message offers to answer: its sender, the calendar attachment's content, and the
// mail item's origin byte (255 without a mail item).
struct InvitationSource {
  std::optional<std::string> sender_address;
  std::optional<proto::Bytes> invitation;  // absent: no such attachment, not a calendar, unreadable
  std::uint8_t origin = 255;
};
// Reads only: the item's origin, the message's sender, and the attachment `index` when it is a
// calendar file (by name and media type) of a received or sent message.
InvitationSource read_invitation(const mail::Mailbox& mailbox, store::Store& store,
                                 const proto::Id16& message_id, std::uint32_t index);
// The same on the blocking pool over the session's mail state.
rt::awaitable<KindResult<InvitationSource>> read_invitation(SessionHandle session,
                                                            proto::Id16 message_id,
                                                            std::uint32_t index);

// The answer draft as the running session's compose job; once it is saved and scheduled, the
// answer to the invitation `uid` is kept in the invitation answers (the oldest answer leaving
// past 2,000) and stored for the own-state sync. An answers record that cannot be kept answers
// its kind; the draft stays scheduled.
rt::awaitable<KindResult<ipc::SendScheduled>> store_invite_reply(
    SessionHandle session, ipc::DraftInput draft, proto::Bytes reply, ipc::SendRequest request,
    std::string uid, proto::InviteAnswer answer);
// The event checked (invalid_draft) before anything is read, a fresh UID drawn (internal when
// the generator fails), then the draft's step above in the compose frame; the organizer is the
// session's own address and display name.
rt::awaitable<KindResult<ipc::DraftAttachmentView>> attach_invite_to_draft(SessionHandle session,
                                                                           std::string draft_id,
                                                                           ipc::NewInvite invite);

// The answer to the invitation in attachment `index` of the received message `message_id`: the
// comment bound (2,000 characters, invalid_draft), the id (not_found), the attachment read
// (not_found unless a received message's calendar file with a sender), parsed (invalid_import)
// and checked (a METHOD other than REQUEST or PUBLISH, or no UID: invalid_setting); then the
// reply calendar sent to the sender as "reply.ics" with the trimmed comment as its body and the
// answer kept in the invitation answers. Nothing is sent before every check passed. Answers the
// reply message's id.
rt::awaitable<KindResult<std::string>> respond_to_invite(SessionHandle session,
                                                         std::string message_id,
                                                         std::uint32_t index,
                                                         proto::InviteAnswer answer,
                                                         std::string subject, std::string comment);

// The comment as the reply's body: "<p>", the trimmed comment written by `html_text_with_breaks`,
// "</p>"; the empty text for a comment of white space only.
std::string invite_comment_html(std::string_view comment);

inline constexpr std::size_t kInviteCommentMaxChars = 2000;

}  // namespace vantrel::api
