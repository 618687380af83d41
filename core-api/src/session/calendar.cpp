/*
 * Shows calendar invitations found in mail, answers them, and attaches new ones to drafts. The
 * core steps are plain functions over a mailbox and store or a compose store; coroutines of the
 * same names run them as engine jobs or compose steps for a session. An answer runs through
 * respond_to_invite, which reads and parses the attachment, writes the calendar reply and hands it
 * to store_invite_reply. That one schedules the message first and then records the answer under
 * the event's UID. A new invitation takes its attendees from the draft's recipients.
 */
#include "vantrel/api/session/calendar.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>

#include "compose/compose_text.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/invite_event.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

// Changes A to Z only, whatever the locale. Bytes of multi-byte UTF-8 characters lie outside that
// range and pass through unchanged.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// A time the event does not have is the monostate and gives no view. The zone name is set just for
// the date-time form; a plain date has none and is marked all_day.
std::optional<ipc::InviteTimeView> time_view(const mail::CalendarTime& time) {
  if (std::holds_alternative<std::monostate>(time)) return std::nullopt;
  ipc::InviteTimeView v;
  v.utc = mail::calendar_date_to_unix(time);
  v.local = mail::calendar_time_text(time);
  if (const auto* at = std::get_if<mail::CalendarDateTime>(&time)) v.tzid = at->tzid;
  v.all_day = mail::is_date(time);
  return v;
}

// Clamps instead of wrapping: 2^63 becomes 2^63 - 1, where a bare cast would give a negative time.
std::int64_t as_signed(std::uint64_t v) noexcept {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      v, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// Returns a copy, so the identity mutex is released before the caller composes or awaits anything.
CalendarIdentity own_calendar_identity(Session& session) {
  CalendarIdentity own{proto::fmt_user_address(session.own_address), {}};
  std::lock_guard lock(session.identity_mutex);
  own.display_name = session.identity_record.display_name;
  return own;
}

// The UID of a new invitation: 16 random bytes as 32 hexadecimal digits, then "@vantrel".
std::string invite_uid(const proto::Id16& random) {
  return proto::id16_to_hex(random) + "@vantrel";
}

}  // namespace

// Serves attendees and the organizer alike. The status is rewritten from calendar spelling to the
// view's, so NEEDS-ACTION becomes needs_action; a party without one keeps an empty status.
ipc::InvitePartyView calendar_attendee_view(const mail::CalendarAddress& attendee) {
  ipc::InvitePartyView v{attendee.address, attendee.cn, std::nullopt};
  if (attendee.partstat) {
    std::string status = ascii_lowered(*attendee.partstat);
    std::replace(status.begin(), status.end(), '-', '_');
    v.status = std::move(status);
  }
  return v;
}

std::optional<ipc::CalendarInviteView> calendar_invite_view(std::uint32_t attachment_index,
                                                            std::span<const std::uint8_t> file) {
  // The bytes are checked before they are viewed as text, so the strings copied into the view come
  // from valid UTF-8. Bad encoding and a failed parse both give no view.
  if (!proto::is_valid_utf8(proto::ByteView(file.data(), file.size()))) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  auto invite = mail::parse_calendar_invite(text);
  if (!invite) return std::nullopt;
  const mail::CalendarEvent& event = invite->event;
  ipc::CalendarInviteView v;
  v.attachment_index = attachment_index;
  if (invite->method) v.method = ascii_lowered(*invite->method);
  v.uid = event.uid;
  v.summary = event.summary;
  v.location = event.location;
  v.description = event.description;
  // Either sign is enough: the file's method or the event's own status. The method was lowered
  // above, while the status is compared in capitals as parsed.
  v.cancelled = v.method == "cancel" || event.status == "CANCELLED";
  v.start = time_view(event.dtstart);
  v.end = time_view(event.dtend);
  if (event.organizer) v.organizer = calendar_attendee_view(*event.organizer);
  v.attendees.reserve(event.attendees.size());
  for (const auto& a : event.attendees) v.attendees.push_back(calendar_attendee_view(a));
  v.recurring = event.rrule.has_value();
  // Only one event is shown and this counts the others: 3 events give 2. The test keeps a count of
  // 0 from going below zero.
  v.more_events = invite->event_count > 1 ? invite->event_count - 1 : 0;
  return v;
}

// Saves the draft, attaches the calendar reply to it and builds the outgoing message, in that
// order, since the attachment needs the id the save hands out. Failures are placed in the inner
// result, so the outer one is still a success and the caller has to check both.
compose::ComposeResult<KindResult<ipc::SendScheduled>> store_invite_reply(
    compose::ComposeStore& store, const ipc::DraftInput& draft, std::span<const std::uint8_t> reply,
    const ipc::SendRequest& request, std::uint64_t now) {
  using Answer = KindResult<ipc::SendScheduled>;
  auto saved = compose::save_draft(store, draft, now);
  if (!saved) return Answer(std::unexpected(saved.error()));
  auto attached =
      compose::attachment_from_bytes(store, saved->id, kReplyCalendarName, kCalendarMediaType,
                                     std::vector<std::uint8_t>(reply.begin(), reply.end()), false);
  if (!attached) return Answer(std::unexpected(attached.error()));
  // The build must name the draft just saved, the one that carries the attachment; the caller's
  // input may hold no id or another.
  ipc::DraftInput saved_input = draft;
  saved_input.id = saved->id;
  auto built = compose::build_outgoing_message(store, saved_input, request, now);
  if (!built) return Answer(std::unexpected(built.error()));
  return Answer(std::move(*built));
}

// Builds an event from the draft's recipients and attaches it to that draft. An id that cannot be
// read and an id with no draft behind it both answer NotFound.
compose::ComposeResult<ipc::DraftAttachmentView> attach_invite_to_draft(
    compose::ComposeStore& store, std::string_view draft_id, const ipc::NewInvite& invite,
    const CalendarIdentity& own, const std::string& uid, std::uint64_t now) {
  const auto id = compose::read_draft_id(draft_id);
  if (!id) return std::unexpected(proto::ErrorKind::NotFound);
  const auto draft = store.get_draft(*id);
  if (!draft) return std::unexpected(proto::ErrorKind::NotFound);
  // Each attendee with the name the account's contacts record for exactly that address.
  const auto contacts = store.list_contacts();
  std::vector<mail::CalendarAddress> attendees;
  for (const auto* list : {&draft->to, &draft->cc}) {
    for (const auto& address : *list) {
      // The cap covers both lists together. The break leaves the inner loop only, but with the cap
      // reached the Cc pass stops at its first address too.
      if (attendees.size() == mail::kCalendarAttendeesMax) break;
      mail::CalendarAddress a;
      a.address = address;
      // The loop does not stop at a match, so if several contacts share the address the last one
      // with a name wins. Without a match the attendee goes in with the address alone.
      for (const auto& c : contacts)
        if (c.user_id == address && !c.display_name.empty()) a.cn = c.display_name;
      a.role = "REQ-PARTICIPANT";
      a.partstat = "NEEDS-ACTION";
      a.rsvp = true;
      attendees.push_back(std::move(a));
    }
  }
  // An event without attendees is not made, so the draft needs a To or Cc address before an
  // invitation can be attached.
  if (attendees.empty()) return std::unexpected(proto::ErrorKind::NoRecipients);
  mail::CalendarAddress organizer;
  organizer.address = own.address;
  if (!own.display_name.empty()) organizer.cn = own.display_name;
  auto calendar =
      compose::invite_event(invite, uid, std::move(organizer), std::move(attendees), now);
  if (!calendar) return std::unexpected(calendar.error());
  return compose::attachment_from_bytes(
      store, draft_id, kInviteCalendarName, kCalendarMediaType,
      std::vector<std::uint8_t>(calendar->begin(), calendar->end()), false);
}

// Fills the result step by step and returns what it has at the first obstacle. The origin can
// therefore be set without a sender, and a sender without an invitation, and a caller must test
// each field it relies on.
InvitationSource read_invitation(const mail::Mailbox& mailbox, store::Store& store,
                                 const proto::Id16& message_id, std::uint32_t index) {
  InvitationSource out;
  const proto::MailItem* item = mail::mailbox_find(mailbox, message_id);
  if (item != nullptr) out.origin = static_cast<std::uint8_t>(item->origin);
  auto record = mail::load_message_record(mailbox, store, message_id);
  if (!record || !record->has_value()) return out;
  const proto::MessageRecord& message = **record;
  out.sender_address = message.content.from.user_id.str();
  const auto& refs = message.content.attachments.items();
  // The index comes from the caller and is checked here before it is used on the list twice below.
  if (index >= refs.size()) return out;
  if (!mail::is_calendar_attachment(refs[index].name.view(), refs[index].mime.view())) return out;
  // Content is kept for received and sent mail only.
  if (item == nullptr ||
      (item->origin != proto::MailOrigin::Received && item->origin != proto::MailOrigin::Sent)) {
    return out;
  }
  crypto::SecretBytes content;
  if (!read_message_attachment(store, MessageAttachment{message_id, message, index}, content))
    return out;
  // This copy leaves the secret buffer, so wiping it falls to the receiver; respond_to_invite does
  // so once it has its own secret copy.
  out.invitation = proto::Bytes(content.begin(), content.end());
  return out;
}

// Runs the plain overload as an engine job, which is where the mailbox and store are at hand. Job
// errors are mapped to the session's error kinds.
rt::awaitable<KindResult<InvitationSource>> read_invitation(SessionHandle session,
                                                            proto::Id16 message_id,
                                                            std::uint32_t index) {
  if (session == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  auto job = [message_id, index](
                 mail::MailState& state, store::Store& store,
                 const mail::StoreJobEnv&) -> std::expected<InvitationSource, mail::DeliveryError> {
    return read_invitation(state.mailbox, store, message_id, index);
  };
  auto r = co_await mail::engine_job(session_engine(*session), std::move(job));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  co_return std::move(*r);
}

// The arguments are taken by value because the coroutine goes on using them after it has been
// suspended.
rt::awaitable<KindResult<ipc::SendScheduled>> store_invite_reply(
    SessionHandle session, ipc::DraftInput draft, proto::Bytes reply, ipc::SendRequest request,
    std::string uid, proto::InviteAnswer answer) {
  if (session == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  using Answer = KindResult<ipc::SendScheduled>;
  std::function<compose::ComposeResult<Answer>(compose::ComposeStore&, std::uint64_t)> op =
      [draft = std::move(draft), reply = std::move(reply), request](compose::ComposeStore& store,
                                                                    std::uint64_t now) {
        return store_invite_reply(store, draft, reply, request, now);
      };
  auto r = co_await compose::session_compose<Answer>(session, std::move(op));
  if (!r) co_return std::unexpected(r.error());
  // The first test is for the compose step itself, this one for the draft, attachment or build
  // inside it. Both come before the answer record is touched, so a reply that was not stored
  // leaves no answer behind.
  if (!*r) co_return std::unexpected(r->error());

  // The record is loaded whole, changed for this UID and stored whole again. It is validated after
  // the change and before encoding, so a set that breaks the record's rules is not written.
  auto answers = co_await load_invite_answers(*session);
  if (!answers) co_return std::unexpected(answers.error());
  proto::record_invite_answer(*answers, uid, answer, session_now_secs(*session));
  if (auto ok = proto::validate_invite_answers(*answers); !ok)
    co_return std::unexpected(ok.error());
  auto bytes = proto::encode_invite_answers(*answers);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto stored =
      co_await store_synced_record(*session, SyncedRecordKind::InviteAnswers, std::move(*bytes));
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::move(**r);
}

// Checks the times, draws the UID and reads the own identity up front, then leaves the rest to a
// compose step. That step captures all of it by value, since it runs after these locals may have
// been moved from.
rt::awaitable<KindResult<ipc::DraftAttachmentView>> attach_invite_to_draft(SessionHandle session,
                                                                           std::string draft_id,
                                                                           ipc::NewInvite invite) {
  if (session == nullptr) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  // The event is checked before anything is read or drawn.
  if (auto times = compose::check_invite_times(invite); !times)
    co_return std::unexpected(times.error());
  // Without random bytes there is no unique UID, so a failed draw ends the call instead of falling
  // back to a fixed value.
  auto random = crypto::random_id16();
  if (!random) co_return std::unexpected(proto::ErrorKind::Internal);
  proto::Id16 drawn{};
  std::copy(random->begin(), random->end(), drawn.begin());
  const CalendarIdentity own = own_calendar_identity(*session);
  std::function<compose::ComposeResult<ipc::DraftAttachmentView>(compose::ComposeStore&,
                                                                 std::uint64_t)>
      op = [draft_id = std::move(draft_id), invite = std::move(invite), own,
            uid = invite_uid(drawn)](compose::ComposeStore& store, std::uint64_t now) {
        return attach_invite_to_draft(store, draft_id, invite, own, uid, now);
      };
  co_return co_await compose::session_compose<ipc::DraftAttachmentView>(std::move(session),
                                                                        std::move(op));
}

// The reply time is clamped to the signed range that the calendar writer takes.
std::string write_invite_reply(const mail::CalendarEvent& invitation, std::string_view address,
                               std::string_view display_name, mail::CalendarAnswer answer,
                               std::uint64_t reply_time) {
  return mail::write_ical_reply(invitation, address, display_name, answer, as_signed(reply_time));
}

// Turns the plain comment into one paragraph of HTML. The four special characters are escaped so
// that typed text cannot act as markup, and newlines become line breaks. A comment of white space
// alone gives an empty string, with no empty paragraph.
std::string invite_comment_html(std::string_view comment) {
  const std::string_view trimmed = proto::trim_white_space(comment);
  if (trimmed.empty()) return {};
  std::string out = "<p>";
  for (std::size_t i = 0; i < trimmed.size();) {
    // Steps by whole code points, so a multi-byte character is copied in one piece and never cut.
    const compose::text::Step st = compose::text::utf8_step(trimmed, i);
    switch (st.cp) {
      case '\n':
        out += "<br>";
        break;
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        // Other control characters are dropped; the newline has its own case above and does not
        // get here.
        if (!compose::text::is_control(st.cp)) out.append(trimmed.substr(i, st.len));
    }
    i += st.len;
  }
  return out + "</p>";
}

// Sends the answer to an invitation in a received message and returns the id of the scheduled
// send. The checks run from cheap to costly: comment length and id text first, then the read
// through the engine, then the parse. Nothing is stored until all of them have passed.
rt::awaitable<KindResult<std::string>> respond_to_invite(SessionHandle session,
                                                         std::string message_id,
                                                         std::uint32_t index,
                                                         proto::InviteAnswer answer,
                                                         std::string subject, std::string comment) {
  using proto::ErrorKind;
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  // Counts code points, not bytes, and stops one past the limit, so a very long comment is not
  // walked to its end. Exactly the limit passes. White space at the edges counts here, though it
  // is trimmed later.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < comment.size() && chars <= kInviteCommentMaxChars; ++chars)
    i += compose::text::utf8_step(comment, i).len;
  if (chars > kInviteCommentMaxChars) co_return std::unexpected(ErrorKind::InvalidDraft);
  const auto id = parse_id_text(message_id);
  if (!id) co_return std::unexpected(ErrorKind::NotFound);

  auto source = co_await read_invitation(session, *id, index);
  if (!source) co_return std::unexpected(source.error());
  // An invitation in the account's own sent mail can be read but not answered. A missing sender or
  // attachment gives the same NotFound.
  if (source->origin != static_cast<std::uint8_t>(proto::MailOrigin::Received) ||
      !source->sender_address || !source->invitation)
    co_return std::unexpected(ErrorKind::NotFound);
  crypto::SecretBytes file(source->invitation->begin(), source->invitation->end());
  // The parse works on the secret copy, so the plain one is cleared at once and does not linger
  // while the reply is composed.
  crypto::wipe(*source->invitation);
  if (!proto::is_valid_utf8(proto::ByteView(file.data(), file.size())))
    co_return std::unexpected(ErrorKind::InvalidImport);
  const auto invitation = mail::parse_calendar_invite(
      std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  if (!invitation) co_return std::unexpected(ErrorKind::InvalidImport);
  // A file that names no method is treated as a request. Others, such as CANCEL or REPLY, ask for
  // no answer and are refused, as is an event without a UID, which the answer could not be filed
  // under.
  const std::string method = invitation->method.value_or("REQUEST");
  if ((method != "REQUEST" && method != "PUBLISH") || invitation->event.uid.empty())
    co_return std::unexpected(ErrorKind::InvalidSetting);

  const CalendarIdentity own = own_calendar_identity(*session);
  const std::uint64_t now = session_now_secs(*session);
  // The cast relies on both answer enums giving the same number to the same answer; a change to
  // one has to be made in the other.
  const std::string reply = write_invite_reply(invitation->event, own.address, own.display_name,
                                               static_cast<mail::CalendarAnswer>(answer), now);
  ipc::DraftInput draft;
  draft.in_reply_to = proto::id16_to_hex(*id);
  // The reply goes to the sender of the message, not to the organizer address written in the file.
  draft.to = {*source->sender_address};
  draft.subject = std::move(subject);
  draft.html = invite_comment_html(comment);
  auto sent = co_await store_invite_reply(
      session, std::move(draft), proto::Bytes(reply.begin(), reply.end()),
      ipc::SendRequest{compose::kMinUndoSecs, std::nullopt}, invitation->event.uid, answer);
  if (!sent) co_return std::unexpected(sent.error());
  VANTREL_EVENT(rt::log::Level::Info, kCalendarLogTarget, "invite_answered");
  co_return std::move(sent->id);
}

}  // namespace vantrel::api
