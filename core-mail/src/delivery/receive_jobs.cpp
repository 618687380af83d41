/*
 * Builds the jobs that the engine runs against the mailbox state and the store: storing arrivals
 * and fetched content, handing over sent messages, and queueing, loading and confirming archive
 * copies. Each function only packs its inputs into a closure that owns them; the work happens when
 * the job is run, so the caller's arguments may be gone by then. Store, mail and crypto errors are
 * turned into `DeliveryError`. Where finding nothing is an ordinary result, a job returns an empty
 * optional instead of an error.
 */
#include "vantrel/mail/delivery/receive_jobs.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"

#include "store/stored_rows.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

// Stores one arriving message and returns its outcome, its record if there is one, and an archive
// copy to queue. The closure is mutable because the body completes the inputs it holds.
StoreJobBody<ArrivalResult> store_arriving_message_job(ArrivingMessage message) {
  return [m = std::move(message)](
             MailState& state, store::Store& store,
             const StoreJobEnv&) mutable -> std::expected<ArrivalResult, DeliveryError> {
    ReceiveInputs& in = m.inputs;
    // These pointers refer to members of the captured message, so they are set only now. Set
    // before the closure was moved into place, they would still point at the old object.
    in.own = &m.own;
    in.gate = m.gate ? &*m.gate : nullptr;
    in.archive = m.archive ? &*m.archive : nullptr;
    // `receive_message` fills in the signer's device and address but no identity, so the account's
    // own key is used by default.
    if (in.archive_signer.identity == nullptr)
      in.archive_signer.identity = &m.own.key_set->identity;
    in.content_id =
        content_row_id(in.delivered.envelope.sender_device, in.delivered.envelope.message_id);
    auto r = receive_message_txn(store, state.mailbox, in);
    if (!r) return std::unexpected(detail::job_error(std::move(r.error())));
    ArrivalResult out{r->outcome, std::move(r->record), r->archive_copy};
    // The in-memory index is touched only after the transaction has succeeded; otherwise it could
    // list a message the store doesn't hold.
    if (r->new_item) {
      mailbox_index_message(state.mailbox, std::move(r->new_item->first),
                            std::move(r->new_item->second));
    }
    // The content here belongs to an item the mailbox should already have, and is stored in a step
    // of its own after the transaction.
    if (out.outcome.kind == ReceiveKind::StoreForItem && out.record) {
      auto stored = store_message_content(state.mailbox, store, *out.record);
      if (!stored) return std::unexpected(DeliveryError::storage(std::move(stored.error())));
      if (!*stored) {
        // With nothing stored, the outcome is changed and the record dropped together, so the
        // caller doesn't go on to pull attachments for it.
        out.outcome = ReceiveOutcome{ReceiveKind::NotStored, 0};
        out.record.reset();
      }
    }
    return out;
  };
}

// Opens content that was fetched for a message the mailbox already lists, checks it against what
// the caller expected, and stores it. All checks come before the first write of content.
StoreJobBody<proto::MessageRecord> store_fetched_content_job(FetchedContent fetched) {
  return [f = std::move(fetched)](
             MailState& state, store::Store& store,
             const StoreJobEnv& env) -> std::expected<proto::MessageRecord, DeliveryError> {
    auto opened = open_delivered_message(store, f.own, f.peer, f.delivered, env.now);
    if (!opened) return std::unexpected(detail::job_error(std::move(opened.error())));
    // The outer result tells whether the opening could be carried out, the inner one whether the
    // message opened; a crypto error is kept as its numeric code.
    if (!*opened) {
      return std::unexpected(
          DeliveryError{delivery_error::CryptoFault{static_cast<std::uint8_t>(opened->error())}});
    }
    crypto::OpenedMessage& m = **opened;
    // A copy, not a reference: `m.content` is moved into the record further down.
    const std::string sender = m.content.from.user_id.str();
    const DeliveryError refused{delivery_error::UnexpectedFrame{}};  // variant 4: refused
    // The sender found inside the opened message counts, not the one the envelope suggests. If a
    // second expected sender is given, it must match as well.
    if (sender != f.expected_sender || (f.second_expected && sender != *f.second_expected)) {
      return std::unexpected(refused);
    }
    // One of three is enough: the account's own address, the `accept` flag, or an entry in the
    // `accepted` list.
    const bool accepted =
        sender == f.own_address || f.accept ||
        std::find(f.accepted.begin(), f.accepted.end(), sender) != f.accepted.end();
    // The digest is computed over the opened attachment list, so a list other than the one
    // announced is refused, even if it is well formed.
    if (!accepted || !check_attachment_list(m.content.attachments.items()) ||
        !crypto::constant_time_eq(crypto::attachment_lists_digest(m.content.attachments.items()),
                                  f.expected_digest)) {
      return std::unexpected(refused);
    }
    // Content is only added to a listed message. If the item was deleted while the content was
    // being fetched, it is not brought back.
    if (mailbox_find(state.mailbox, m.message_id) == nullptr) {
      return std::unexpected(DeliveryError::mail(MailStoreError::not_available()));
    }
    if (sender.size() > proto::kMailSenderMaxLen) {
      return std::unexpected(DeliveryError::storage(store::StoreError::malformed("sender")));
    }
    proto::MessageRecord record;
    record.message_id = m.message_id;
    // When given, `author_device` takes the place of the envelope's device, which may just be the
    // one that passed the content on.
    record.sender_device = f.author_device.value_or(f.delivered.envelope.sender_device);
    record.sender = m.content.from.user_id;
    record.time = env.now;
    record.content = std::move(m.content);
    record.key_flag = m.flag;
    record.bcc = std::move(m.bcc);
    // Needed for the reload, since `record` is moved away in the next step.
    const proto::Id16 id = record.message_id;
    if (auto s = store_message_content(state.mailbox, store, std::move(record)); !s) {
      return std::unexpected(DeliveryError::storage(std::move(s.error())));
    }
    // The record built above has no attachment items, so the caller gets the one loaded from the
    // store. If nothing can be loaded, the content counts as not available.
    auto loaded = load_message_with_attachments(state.mailbox, store, id);
    if (!loaded) return std::unexpected(DeliveryError::storage(std::move(loaded.error())));
    if (!*loaded) return std::unexpected(DeliveryError::mail(MailStoreError::not_available()));
    return std::move(**loaded);
  };
}

// Collects a sent message with its attachments so that it can be handed over. The result is empty
// if the message is unknown, wasn't sent from this mailbox, has no loadable content, or has
// attachments that don't fit; only failing loads are errors.
StoreJobBody<std::optional<HandedOverMessage>> handover_sent_message_job(proto::Id16 message_id) {
  return [message_id](
             MailState& state, store::Store& store,
             const StoreJobEnv&) -> std::expected<std::optional<HandedOverMessage>, DeliveryError> {
    const proto::MailItem* item = mailbox_find(state.mailbox, message_id);
    if (item == nullptr || item->origin != proto::MailOrigin::Sent) {
      return std::optional<HandedOverMessage>{};
    }
    auto loaded = load_message_with_attachments(state.mailbox, store, message_id);
    if (!loaded) return std::unexpected(DeliveryError::storage(std::move(loaded.error())));
    if (!*loaded) return std::optional<HandedOverMessage>{};
    HandedOverMessage out;
    out.record = std::move(**loaded);
    const auto& refs = out.record.content.attachments;
    const auto& items = out.record.attachment_items;
    // The loop pairs references and items by index, so with unequal counts an attachment would get
    // no item or the loop would read past the end.
    if (refs.size() != items.size()) return std::optional<HandedOverMessage>{};
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const store::ItemId attachment{items[i]};
      auto tracker = mailbox_item_load(store, attachment, refs[i]);
      if (!tracker) {
        return std::unexpected(
            DeliveryError{delivery_error::AttachmentStore{std::move(tracker.error())}});
      }
      // A zero byte would cut the name short wherever it is read as a C string, so the whole
      // message is held back.
      if (tracker->descriptor.name.str().find('\0') != std::string::npos) {
        return std::optional<HandedOverMessage>{};
      }
      out.attachments.push_back(std::move(*tracker));
      out.attachment_items.insert(attachment);
    }
    if (out.record.bcc) out.bcc = out.record.bcc->items();
    return std::optional<HandedOverMessage>(std::move(out));
  };
}

// Files a received message whose attachments have all been pulled: first the archive copy, if the
// account has archive settings, then the inbox record.
StoreJobBody<std::optional<QueuedArchiveCopy>> archive_received_message_job(
    std::optional<ArchiveSettings> settings, ArchiveSigner signer, proto::MessageRecord record,
    std::uint64_t queued_at) {
  return [settings = std::move(settings), signer = std::move(signer), record = std::move(record),
          queued_at](
             MailState&, store::Store& store,
             const StoreJobEnv&) -> std::expected<std::optional<QueuedArchiveCopy>, DeliveryError> {
    std::optional<QueuedArchiveCopy> queued;
    if (settings) {
      // This comes before the record is written. If building or queueing the copy fails, the job
      // stops and the inbox doesn't show a complete message that the archive never got.
      auto archived = build_received_archive_message(store, signer.address, record, queued_at);
      if (!archived) return std::unexpected(detail::job_error(std::move(archived.error())));
      auto q = queue_archive_copy(store, *settings, signer, *archived, ArchiveDirection::Received,
                                  queued_at);
      if (!q) return std::unexpected(detail::job_error(std::move(q.error())));
      queued = *q;
    }
    if (auto w = put_inbox_record(store, record); !w) {
      return std::unexpected(DeliveryError::storage(std::move(w.error())));
    }
    return queued;
  };
}

// The result's elements are optional, so a caller must test each one before use. `byte_budget` is
// handed on unchanged to `load_archive_copies`.
StoreJobBody<std::vector<std::optional<LoadedArchiveCopy>>> load_archive_copies_job(
    std::vector<proto::Id16> copy_ids, std::uint64_t byte_budget) {
  return [copy_ids = std::move(copy_ids), byte_budget](MailState&, store::Store& store,
                                                       const StoreJobEnv&)
             -> std::expected<std::vector<std::optional<LoadedArchiveCopy>>, DeliveryError> {
    auto r = load_archive_copies(store, copy_ids, byte_budget);
    if (!r) return std::unexpected(detail::job_error(std::move(r.error())));
    return std::move(*r);
  };
}

StoreJobBody<crypto::SecretBytes> load_archive_blob_job(ArchiveCopy copy, std::size_t index) {
  return [copy = std::move(copy), index](
             MailState&, store::Store& store,
             const StoreJobEnv&) -> std::expected<crypto::SecretBytes, DeliveryError> {
    auto r = load_archive_blob(store, copy, index);
    if (!r) return std::unexpected(detail::job_error(std::move(r.error())));
    return std::move(*r);
  };
}

// The time is the caller's `now_secs`, not the job environment's clock.
StoreJobBody<std::monostate> confirm_archive_copies_job(std::vector<proto::Id16> copy_ids,
                                                        std::uint64_t now_secs) {
  return [copy_ids = std::move(copy_ids), now_secs](
             MailState&, store::Store& store,
             const StoreJobEnv&) -> std::expected<std::monostate, DeliveryError> {
    auto r = confirm_archive_copies(store, copy_ids, now_secs);
    if (!r) return std::unexpected(detail::job_error(std::move(r.error())));
    return std::monostate{};
  };
}

}  // namespace vantrel::mail
