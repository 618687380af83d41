/*
 * Carries out a session's mail operations on its delivery engine and maps engine errors to session
 * error kinds. Changes and lookups are passed to the engine as callables that own their inputs, so
 * they do not depend on the caller's arguments staying alive. Opening a conversation lists its
 * unread messages in one job, handles those that asked for a receipt one at a time, and marks the
 * rest together. The read functions at the end work directly on the state and store held by a
 * MailRead and start no job.
 */
#include "vantrel/api/mail/mail_jobs.hpp"

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

#include "vantrel/api/mail/delivery_views.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/index_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::api {

namespace {

// A received message whose sender asked for a read receipt: where the receipt goes.
struct ReceiptAsked {
  proto::AddressText peer;
  proto::Id16 device{};
  proto::Id16 message_id{};
  // The content row of the message that asked; the queued receipt is stored with reference to it.
  store::RowId content_row{};
};

// Whether the received message `id` asked for a read receipt, from its stored record; a record
// that is missing or cannot be read asks for none.
std::optional<ReceiptAsked> receipt_asked(mail::MailState& state, store::Store& store,
                                          const proto::Id16& id) {
  const auto* item = mail::mailbox_find(state.mailbox, id);
  if (item == nullptr || item->origin != proto::MailOrigin::Received) return std::nullopt;
  const auto ref = state.mailbox.refs.find(id);
  // Without a content row there is nothing to tie a queued receipt to, so the message counts as
  // not having asked.
  if (ref == state.mailbox.refs.end() || !ref->second.content_id) return std::nullopt;
  auto record = mail::load_message_record(state.mailbox, store, id);
  if (!record || !*record || !(*record)->content.options.read_receipt) return std::nullopt;
  // A sender that does not fit an address text gives no receipt; the message is then marked read
  // with the ordinary batch.
  auto peer = proto::AddressText::copy((*record)->sender.view());
  if (!peer) return std::nullopt;
  return ReceiptAsked{std::move(*peer), (*record)->sender_device, (*record)->message_id,
                      *ref->second.content_id};
}

// The first open of a message that asked for a receipt: the receipt, signed with the device's
// key, queued for its sender while the account sends read receipts, and the message marked read,
// in one store transaction. The read mark is what tells a later opening that the receipt was
// handled, so the two are stored together or not at all: a failed queueing or a failed mark
// leaves the message unread with no receipt, and the next opening tries both again. Answers the
// count marked and whether a receipt was queued.
rt::awaitable<std::expected<std::pair<std::uint64_t, bool>, mail::DeliveryError>> first_open(
    mail::EngineHandle engine, proto::Id16 id, ReceiptAsked asked) {
  // The job body is a plain function and cannot await, so the key set is fetched beforehand and
  // captured.
  auto keys = co_await engine->key_set.get();
  auto body = [keys, asked, id](mail::MailState& state, store::Store& store,
                                const mail::StoreJobEnv& env)
      -> std::expected<std::pair<std::uint64_t, bool>, mail::DeliveryError> {
    std::optional<proto::Receipt> receipt;
    // The setting is read inside the job, so the value in force at that moment decides. With
    // receipts off the message is still marked read, and turning the setting on later sends
    // nothing for it, since only unread messages are considered.
    if (state.mailbox.privacy.read_receipts) {
      auto r = crypto::sign_receipt(keys->identity, asked.message_id, env.own_device,
                                    proto::ReceiptKind::Read, env.now);
      if (!r) {
        return std::unexpected(mail::DeliveryError{mail::delivery_error::CryptoFailed{r.error()}});
      }
      receipt = std::move(*r);
    }
    // Signing is finished before the transaction begins, so a signing failure has nothing to
    // abort.
    store::JoinedTransaction joined(store);
    if (auto b = joined.begin(); !b) {
      return std::unexpected(mail::DeliveryError::storage(std::move(b.error())));
    }
    if (receipt) {
      auto queued = mail::queue_receipt_row(
          store, asked.content_row, proto::PendingReceipt{asked.peer, asked.device, *receipt});
      if (!queued) {
        // Only the store needs undoing here: the mailbox in memory has not been changed yet, so it
        // is not marked stale.
        joined.abort();
        return std::unexpected(mail::DeliveryError::mail(std::move(queued.error())));
      }
    }
    std::uint64_t marked = 0;
    const std::vector<proto::Id16> one{id};
    // The callback receives the mailbox and sets marked by reference; the count is meaningful only
    // after this call has succeeded.
    auto committed = mail::commit_retention_change(
        state.mailbox, store, env.now,
        [&](mail::Mailbox& m) { marked = mail::mark_read_at(m, one, env.now); });
    if (!committed) {
      joined.abort();
      // The mailbox in memory took the mark the store did not: the next job reloads it.
      state.stale = true;
      return std::unexpected(mail::DeliveryError::mail(std::move(committed.error())));
    }
    if (auto c = joined.commit(); !c) {
      // The same mismatch as above: the mark is in memory, but the commit that should have stored
      // it failed.
      state.stale = true;
      return std::unexpected(mail::DeliveryError::storage(std::move(c.error())));
    }
    return std::pair{marked, receipt.has_value()};
  };
  // The body captured its own copy of asked, so asked.peer can still be read below after the body
  // has been moved away.
  auto opened = co_await mail::engine_job(engine, std::move(body));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (opened->second) {
    // The receipt leaves at once: the change watcher learns of it and a sender runs for the peer.
    mail::signal_change(*engine);
    (void)mail::ensure_sender(engine, std::string(asked.peer.view()));
  }
  co_return *opened;
}

}  // namespace

rt::awaitable<std::expected<std::uint64_t, mail::DeliveryError>> engine_mark_read(
    mail::EngineHandle engine, std::vector<proto::Id16> ids) {
  // The clock is copied out because the engine handle is moved into the call below. The time is
  // read when the change runs, not when it is requested, and is 0 without a clock.
  auto clock = engine->clock;
  auto change = [ids = std::move(ids), clock](mail::Mailbox& m) {
    return mail::mark_read_at(m, ids, clock ? clock->now_unix_secs() : 0);
  };
  co_return co_await mail::mailbox_call(std::move(engine), std::move(change));
}

std::uint64_t engine_now_secs(const Session& session) {
  const auto& clock = session_engine(session)->clock;
  return clock ? clock->now_unix_secs() : 0;
}

// This overload is not a coroutine: it reads the session at once and hands on an awaitable that
// holds an engine handle, not the session reference.
rt::awaitable<std::expected<std::uint64_t, proto::ErrorKind>> open_conversation_read(
    Session& session, proto::Id16 target) {
  return open_conversation_read(session_engine(session), target);
}

rt::awaitable<std::expected<std::uint64_t, proto::ErrorKind>> open_conversation_read(
    mail::EngineHandle engine, proto::Id16 target) {
  // The unread messages and, for each, whether its sender asked for a receipt: one job.
  using Unread = std::vector<std::pair<proto::Id16, std::optional<ReceiptAsked>>>;
  auto list = [target](mail::MailState& state, store::Store& store,
                       const mail::StoreJobEnv&) -> std::expected<Unread, mail::DeliveryError> {
    Unread out;
    // open_unread returns a list of its own, so reading records for each message does not disturb
    // the walk.
    for (const auto& message : open_unread(state.mailbox, target))
      out.emplace_back(message, receipt_asked(state, store, message));
    return out;
  };
  auto unread = co_await mail::engine_job(engine, std::move(list));
  if (!unread) co_return std::unexpected(session_error_kind(unread.error()));
  // Adds up both routes: with five unread messages of which two asked for a receipt, two single
  // openings add 1 each and the batch adds 3, giving 5.
  std::uint64_t count = 0;
  std::vector<proto::Id16> batch;
  for (auto& [message, asked] : *unread) {
    if (!asked) {
      batch.push_back(message);
      continue;
    }
    auto opened = co_await first_open(engine, message, std::move(*asked));
    // An error ends the whole call. Messages opened earlier in this loop stay marked, while the
    // ones gathered in batch are still unread and will be found by the next opening.
    if (!opened) co_return std::unexpected(session_error_kind(opened.error()));
    count += opened->first;
  }
  // With no plain messages the second engine call is skipped.
  if (!batch.empty()) {
    auto marked = co_await engine_mark_read(engine, std::move(batch));
    if (!marked) co_return std::unexpected(session_error_kind(marked.error()));
    count += *marked;
  }
  co_return count;
}

rt::awaitable<std::expected<AppliedAction, proto::ErrorKind>> apply_mail_action(
    Session& session, ipc::Target target, ipc::MailAction action) {
  auto engine = session_engine(session);
  auto clock = engine->clock;
  auto change =
      [target = std::move(target), action = std::move(action), clock](
          mail::Mailbox& m,
          std::vector<proto::Id16>& reindex) -> std::expected<AppliedAction, proto::ErrorKind> {
    // Target, operation and change are worked out inside one callback, on the same mailbox, so the
    // ids cannot go out of date between resolving and applying.
    auto ids = resolve_action_target(m, target, action);
    if (!ids) return std::unexpected(ids.error());
    auto op = action_operation(m, action, clock ? clock->now_unix_secs() : 0);
    if (!op) return std::unexpected(op.error());
    auto applied = snapshot_and_apply(m, *ids, *op);
    // reindex tells the engine call which messages need a new search document. The list is copied
    // because applied is returned whole, and it stays empty when the action fails.
    if (applied) reindex = applied->refiled;
    return applied;
  };
  auto r = co_await mail::mailbox_index_call(engine, std::move(change));
  // The result has two layers: the outer error means the engine call failed, the inner one that
  // the request itself was refused.
  if (!r) co_return std::unexpected(session_error_kind(r.error()));
  if (!*r) co_return std::unexpected(r->error());
  co_return std::move(**r);
}

rt::awaitable<std::expected<std::uint64_t, proto::ErrorKind>> restore_mail_undo(Session& session,
                                                                                UndoRecord record) {
  auto engine = session_engine(session);
  auto change = [record = std::move(record)](mail::Mailbox& m, std::vector<proto::Id16>& reindex) {
    // Passing reindex as the refiled list reports restored messages whose folder or date changed,
    // just as the forward action does. The result is the number of items written back.
    return restore_undo_record(m, record, &reindex);
  };
  auto r = co_await mail::mailbox_index_call(engine, std::move(change));
  if (!r) co_return std::unexpected(session_error_kind(r.error()));
  co_return *r;
}

rt::awaitable<std::expected<ipc::MailLocation, proto::ErrorKind>> locate_in_session(
    Session& session, std::string id) {
  auto engine = session_engine(session);
  auto body = [id = std::move(id)](mail::MailState& state, store::Store&, const mail::StoreJobEnv&)
      -> std::expected<std::expected<ipc::MailLocation, proto::ErrorKind>, mail::DeliveryError> {
    // A message that cannot be located is returned as the job's value and not as a job failure,
    // which keeps its error kind intact for the caller.
    return locate_message(state.mailbox, id);
  };
  auto r = co_await mail::engine_job(std::move(engine), std::move(body));
  if (!r) co_return std::unexpected(session_error_kind(r.error()));
  if (!*r) co_return std::unexpected(r->error());
  co_return std::move(**r);
}

void fill_org_addresses(Session& session, ipc::ConversationView& view) {
  // The shared lock is held to the end of the function, while own_addresses is tested and decoded
  // and the view is filled.
  std::shared_lock lock(session_own_addresses(session));
  if (session.own_addresses.empty()) return;
  auto pins = mail::decode_org_pins(session.own_addresses);
  // With no pins, or pins that cannot be decoded, the view keeps the addresses it came with.
  if (!pins) return;
  auto fill = [&](ipc::RecipientView& p) {
    auto addresses = mail::addresses_of_user(*pins, p.user_id);
    // Once the pins are readable they alone decide: a user without a pinned address loses the one
    // already in the view, and a user with several gets the first.
    if (addresses.empty()) {
      p.org_address.reset();
    } else {
      p.org_address = std::move(addresses.front());
    }
  };
  for (auto& m : view.messages) {
    fill(m.from);
    for (auto& p : m.to) fill(p);
    for (auto& p : m.cc) fill(p);
  }
}

void mark_automated_senders(MailSource& source, ipc::ConversationView& view) {
  // Remembers the answer per sender, so ten messages from one user cost a single question to the
  // source.
  std::map<std::string, bool, std::less<>> asked;
  for (auto& m : view.messages) {
    // The flag is cleared first, so messages that were not received, or that have no sender id,
    // end as not automated.
    m.automated = false;
    if (m.origin != ipc::MessageOrigin::Received || m.from.user_id.empty()) continue;
    auto it = asked.find(m.from.user_id);
    if (it == asked.end())
      it = asked.emplace(m.from.user_id, source.is_automated_sender(m.from.user_id)).first;
    m.automated = it->second;
  }
}

std::expected<ipc::FolderListing, proto::ErrorKind> read_folder_listing(
    MailRead& r, std::string_view folder, std::uint32_t offset, std::uint32_t limit,
    const ipc::ListOptions& options) {
  auto listing = list_folder(r.state.mailbox, r.store, folder, offset, limit, options);
  // Delivery details come from the outbox, not from the stored items, and are added only when the
  // listing succeeded; an error passes through unchanged.
  if (listing) fill_listing_delivery(*listing, r.state.mailbox, r.state.outbox);
  return listing;
}

std::expected<ipc::FoldersView, proto::ErrorKind> read_folders(MailRead& r) {
  return folders_view(r.state.mailbox, r.store);
}

std::expected<ipc::ConversationView, proto::ErrorKind> read_conversation(MailRead& r,
                                                                         std::string_view id) {
  auto view = build_conversation_view(r.state.mailbox, r.store, id, r.rules, r.awaited);
  // As with a listing, the outbox is consulted only for a view that was built.
  if (view) fill_conversation_delivery(*view, r.state.outbox);
  return view;
}

std::expected<std::string, proto::ErrorKind> read_link(MailRead& r, std::string_view id,
                                                       std::uint32_t index) {
  return link_lookup(r.state.mailbox, r.store, id, index);
}

std::expected<ReleasedAttachment, proto::ErrorKind> read_released_attachment(
    MailRead& r, std::string_view id, std::uint32_t index, AttachmentPurpose purpose,
    bool acknowledged) {
  // Only the caller's acknowledgement is passed on; the confirmation is fixed at false, so no
  // caller can supply one through this function.
  return attachment_fetch_by_level(r.state.mailbox, r.store, id, index, purpose, acknowledged,
                                   /*confirmed=*/false, r.rules);
}

std::expected<ipc::AttachmentPreview, proto::ErrorKind> read_attachment_preview(
    MailRead& r, std::string_view id, std::uint32_t index) {
  return attachment_preview_build(r.state.mailbox, r.store, r.rules, id, index, r.awaited);
}

std::optional<MessageFacts> read_message_facts(MailRead& r, const proto::Id16& id) {
  const proto::MailItem* item = mail::mailbox_find(r.state.mailbox, id);
  // An unknown id is the only case that gives none; a missing store or record still yields the
  // facts held by the mailbox item.
  if (item == nullptr) return std::nullopt;
  MessageFacts s;
  s.folder_kind = static_cast<std::uint8_t>(item->folder.number);
  s.folder_number = item->folder.node;
  s.received = item->origin == proto::MailOrigin::Received;
  s.read = item->read;
  s.sender_key = item->sender.value_or("");
  if (r.store != nullptr) {
    auto record = mail::load_message_record(r.state.mailbox, *r.store, id);
    // The first test covers a failed load, the second a message with no record. In both cases the
    // name and subject stay empty.
    if (record && record->has_value()) {
      const proto::MessageContent& c = (*record)->content;
      // The item's own sender takes precedence, and the user id in the content only fills the gap.
      if (s.sender_key.empty()) s.sender_key = c.from.user_id.str();
      s.sender_name = c.from.display_name.str();
      s.subject = c.subject.str();
    }
  }
  return s;
}

TrayListCounts read_tray_counts(MailRead& r) {
  using proto::FolderRef;
  const mail::ListCounts inbox = mail::mailbox_list_counts(
      r.state.mailbox, mail::folder_list_key(FolderRef::of(FolderRef::kInbox)));
  const mail::ListCounts outbox = mail::mailbox_list_counts(
      r.state.mailbox, mail::folder_list_key(FolderRef::of(FolderRef::kOutbox)));
  // The two figures differ in kind: unread messages for the inbox, but all messages for the
  // outbox. An inbox of 12 with 3 unread and an outbox of 2 give 3 and 2.
  return {inbox.unread, outbox.total};
}

}  // namespace vantrel::api
