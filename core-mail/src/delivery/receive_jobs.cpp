#include "vantrel/mail/delivery/receive_jobs.hpp"

#include <utility>

#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

namespace {

DeliveryError storage_of(MailStoreError e) {
  if (e.kind == MailStoreError::Kind::Store) return DeliveryError::storage(std::move(e.store));
  return DeliveryError::mail(std::move(e));
}

}  // namespace

StoreJobBody<ArrivalResult> store_arriving_message_job(ArrivingMessage message) {
  return [m = std::move(message)](
             MailState& state, store::Store& store,
             const StoreJobEnv&) mutable -> std::expected<ArrivalResult, DeliveryError> {
    ReceiveInputs& in = m.inputs;
    in.own = &m.own;
    in.gate = m.gate ? &*m.gate : nullptr;
    in.archive = m.archive ? &*m.archive : nullptr;
    if (in.archive_signer.identity == nullptr)
      in.archive_signer.identity = &m.own.key_set->identity;
    in.content_id =
        content_row_id(in.delivered.envelope.sender_device, in.delivered.envelope.message_id);
    auto r = receive_message_txn(store, state.mailbox, in);
    if (!r) return std::unexpected(storage_of(std::move(r.error())));
    ArrivalResult out{r->outcome, std::move(r->record), r->archive_copy};
    if (r->new_item) {
      mailbox_index_message(state.mailbox, std::move(r->new_item->first),
                            std::move(r->new_item->second));
    }
    if (out.outcome.kind == ReceiveKind::StoreForItem && out.record) {
      auto stored = store_message_content(state.mailbox, store, *out.record);
      if (!stored) return std::unexpected(DeliveryError::storage(std::move(stored.error())));
      if (!*stored) {
        out.outcome = ReceiveOutcome{ReceiveKind::NotStored, 0};
        out.record.reset();
      }
    }
    return out;
  };
}

StoreJobBody<std::optional<QueuedArchiveCopy>> archive_received_message_job(
    std::optional<ArchiveSettings> settings, ArchiveSigner signer, proto::MessageRecord record,
    std::uint64_t queued_at) {
  return [settings = std::move(settings), signer = std::move(signer), record = std::move(record),
          queued_at](
             MailState&, store::Store& store,
             const StoreJobEnv&) -> std::expected<std::optional<QueuedArchiveCopy>, DeliveryError> {
    std::optional<QueuedArchiveCopy> queued;
    if (settings) {
      auto archived = build_received_archive_message(store, signer.address, record, queued_at);
      if (!archived) return std::unexpected(storage_of(std::move(archived.error())));
      auto q = queue_archive_copy(store, *settings, signer, *archived, ArchiveDirection::Received,
                                  queued_at);
      if (!q) return std::unexpected(storage_of(std::move(q.error())));
      queued = *q;
    }
    if (auto w = put_inbox_record(store, record); !w) {
      return std::unexpected(DeliveryError::storage(std::move(w.error())));
    }
    return queued;
  };
}

StoreJobBody<std::optional<LoadedArchiveCopy>> load_archive_copy_job(proto::Id16 copy_id) {
  return [copy_id](
             MailState&, store::Store& store,
             const StoreJobEnv&) -> std::expected<std::optional<LoadedArchiveCopy>, DeliveryError> {
    auto r = load_archive_copy(store, copy_id);
    if (!r) return std::unexpected(storage_of(std::move(r.error())));
    return std::move(*r);
  };
}

StoreJobBody<std::monostate> confirm_archive_copy_job(proto::Id16 copy_id, std::uint64_t now_secs) {
  return [copy_id, now_secs](MailState&, store::Store& store,
                             const StoreJobEnv&) -> std::expected<std::monostate, DeliveryError> {
    auto r = confirm_archive_copy(store, copy_id, now_secs);
    if (!r) return std::unexpected(storage_of(std::move(r.error())));
    return std::monostate{};
  };
}

}  // namespace vantrel::mail
