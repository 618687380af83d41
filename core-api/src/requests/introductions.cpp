/*
 * Keeps the introductions a session has received in one store row and sends contact requests based
 * on them. load_introductions and save_introductions read and write the whole record and refresh
 * the copy in contacts_state. receive_introduction parses a text and passes it to
 * accept_introduction, which verifies it and files it under the target's address.
 * send_introduced_request later finds that entry, sends a request built on it and marks it used.
 * Both edits load, change and save under text_exchange: a save replaces the whole record, so
 * overlapping edits would lose one another's entries.
 */
#include "vantrel/api/requests/introductions.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "vantrel/api/contacts/request_run.hpp"
#include "vantrel/api/requests/contact_frames.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/contacts/introductions.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::requests {

namespace {

using proto::ErrorKind;

constexpr std::string_view kIntroductionsTarget = "vantrel::api::session::app::introductions";

// The record as the store now holds it, for the contacts overview.
void keep_introductions(const Session& session, proto::ReceivedIntroductions record) {
  // Without a contacts state there is nowhere to keep the copy; the load or save itself still
  // succeeds.
  if (!session.contacts_state) return;
  // The snapshot is built before the lock is taken, so the mutex covers little more than a pointer
  // assignment. It is const, so a reader still holding the earlier pointer keeps an unchanged
  // record.
  auto kept = std::make_shared<const proto::ReceivedIntroductions>(std::move(record));
  std::lock_guard lock(session.contacts_state->introductions_mutex);
  session.contacts_state->introductions = std::move(kept);
}

}  // namespace

rt::awaitable<KindResult<proto::ReceivedIntroductions>> load_introductions(const Session& session) {
  auto body = [](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
      -> std::expected<proto::ReceivedIntroductions, mail::DeliveryError> {
    // Remains an empty default record if the read succeeds without calling the reader below.
    proto::ReceivedIntroductions out;
    auto r = records::read_bounded_row(st, kIntroductionsRow, [&](std::span<std::uint8_t> bytes) {
      auto decoded = proto::decode_versioned<proto::ReceivedIntroductions>(
          proto::ByteView(bytes.data(), bytes.size()));
      // Returning false reports undecodable bytes to the row reader; out is assigned only after a
      // full decode, so it is never half filled.
      if (!decoded) return false;
      out = std::move(*decoded);
      return true;
    });
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return out;
  };
  auto r = co_await mail::engine_job(session_engine(session), std::move(body));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  keep_introductions(session, *r);
  co_return std::move(*r);
}

rt::awaitable<KindResult<void>> save_introductions(const Session& session,
                                                   proto::ReceivedIntroductions record) {
  // A second copy, because the first moves into the job body and the state needs the record after
  // the write.
  proto::ReceivedIntroductions stored = record;
  auto body = [record = std::move(record)](
                  mail::MailState&, store::Store& st,
                  const mail::StoreJobEnv&) -> std::expected<std::monostate, mail::DeliveryError> {
    auto bytes = proto::encode_versioned(record);
    if (!bytes) {
      return std::unexpected(mail::DeliveryError::storage(
          store::StoreError::malformed(std::string(kIntroductionsRow.label))));
    }
    auto r = records::write_encoded_row(st, kIntroductionsRow, std::move(*bytes), false);
    if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
    return std::monostate{};
  };
  auto r = co_await mail::engine_job(session_engine(session), std::move(body));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  // Reached only after the write succeeded, so the copy in the state does not run ahead of the
  // store.
  keep_introductions(session, std::move(stored));
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<IntroductionEntry>> accept_introduction(std::shared_ptr<Session> session,
                                                                 proto::IntroducedCardBody record,
                                                                 std::uint64_t time) {
  if (!session || !session->identity || !session->contact_records || !session->contacts_state ||
      !session_engine(*session)) {
    co_return std::unexpected(ErrorKind::NotInitialized);
  }
  std::string user;
  {
    // The read guard on the book ends with this block, before the first co_await, so it is not
    // held while the coroutine is suspended.
    auto book = session->contact_records->state.read_blocking();
    auto verified =
        mail::accept_introduction(record, session->identity->own_address, book->contacts, time);
    if (!verified) co_return std::unexpected(ErrorKind::InvalidIntroduction);
    user = proto::fmt_user_address(verified->target.address);
  }
  ContactsState& state = *session->contacts_state;
  IntroductionEntry out;
  {
    auto serial = co_await state.text_exchange.lock();
    auto kept = co_await load_introductions(*session);
    if (!kept) co_return std::unexpected(kept.error());
    out.user_id = user;
    // These fields are filled before record is moved from below; reading the expiry afterwards
    // would read a moved-from object.
    out.entry.expires_at = record.introduction.expires_at;
    out.entry.taken_at = time;
    out.entry.record = std::move(record);
    // An earlier entry for the same address is overwritten whole, its used mark included.
    kept->entries[user] = out.entry;
    if (auto saved = co_await save_introductions(*session, std::move(*kept)); !saved) {
      co_return std::unexpected(saved.error());
    }
  }
  ContactChange change;
  change.kind = kChangeIntroductionReceived;
  change.text = user;
  // Listeners are told after the save has succeeded and the text_exchange guard is gone.
  publish_contact_change(state, std::move(change));
  VANTREL_EVENT(rt::log::Level::Info, kIntroductionsTarget, "introduction_received");
  co_return out;
}

rt::awaitable<KindResult<IntroductionEntry>> receive_introduction(std::shared_ptr<Session> session,
                                                                  std::string text,
                                                                  std::uint64_t now) {
  auto record = mail::parse_introduction_text(text);
  if (!record) co_return std::unexpected(ErrorKind::InvalidIntroduction);
  co_return co_await accept_introduction(std::move(session), std::move(*record), now);
}

rt::awaitable<KindResult<void>> send_introduced_request(std::shared_ptr<Session> session,
                                                        std::string user_id, std::string note,
                                                        std::uint64_t now, PeerLookup lookup) {
  // The note is the user's own text: an answer that names it, before anything is looked at.
  if (!proto::is_valid_utf8(note) || proto::utf8_char_count(note) > kIntroducedNoteMaxChars ||
      note.size() > proto::kContactNoteMaxLen) {
    co_return std::unexpected(ErrorKind::InvalidSetting);
  }
  auto address = proto::parse_user_address(user_id);
  if (!address) co_return std::unexpected(ErrorKind::InvalidUserId);
  if (!session || !session->contacts_state || !session_engine(*session)) {
    co_return std::unexpected(ErrorKind::NotInitialized);
  }
  // Parsing and formatting again gives the spelling that accept_introduction used as the key, so
  // the lookup does not depend on how the caller wrote the address.
  const std::string user = proto::fmt_user_address(*address);
  ContactsState& state = *session->contacts_state;
  // A copy of the entry, so that the lock need not be held while the request is prepared and sent.
  std::optional<proto::RecordedIntroduction> found;
  {
    auto serial = co_await state.text_exchange.lock();
    auto kept = co_await load_introductions(*session);
    if (!kept) co_return std::unexpected(kept.error());
    const auto it = kept->entries.find(user);
    if (it != kept->entries.end()) found = it->second;
  }
  if (!found) co_return std::unexpected(ErrorKind::NotFound);
  // The expiry second is already too late: with expires_at 1000, a now of 999 passes and 1000 is
  // refused. An entry both expired and used answers InviteExpired.
  if (now >= found->expires_at) co_return std::unexpected(ErrorKind::InviteExpired);
  if (found->used) co_return std::unexpected(ErrorKind::AlreadySent);

  auto fields = proto::encode_versioned(found->record.introduction);
  if (!fields) co_return std::unexpected(ErrorKind::InvalidIntroduction);
  ContactRequestTarget target;
  // Form 2 is kIntroducedRequestForm in outgoing_requests.cpp. check_request_target decodes fields
  // back into an Introduction, so they must hold its versioned encoding.
  target.form = 2;
  target.address = *address;
  target.fields = proto::WipedBytes(fields->begin(), fields->end());
  auto sent = co_await send_contact_request(session, std::move(target),
                                            proto::Bytes(note.begin(), note.end()), lookup);
  // A failed send leaves the entry unused, so the user can try again. Success also covers the case
  // where the addressee's own waiting request was accepted instead.
  if (!sent) co_return std::unexpected(sent.error());

  auto serial = co_await state.text_exchange.lock();
  // The record is loaded again because others may have changed it during the send; saving the
  // earlier copy would undo their changes. An entry that has gone meanwhile is not put back.
  auto kept = co_await load_introductions(*session);
  if (!kept) co_return std::unexpected(kept.error());
  if (const auto it = kept->entries.find(user); it != kept->entries.end()) it->second.used = true;
  if (auto saved = co_await save_introductions(*session, std::move(*kept)); !saved) {
    co_return std::unexpected(saved.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kIntroductionsTarget, "introduced_request_sent");
  co_return KindResult<void>{};
}

}  // namespace vantrel::api::requests
