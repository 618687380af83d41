#include "vantrel/mail/delivery/send_entry.hpp"

#include <utility>

#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"

namespace vantrel::mail {

namespace {

// The transaction's error: a store failure of BEGIN or COMMIT is Storage, a body answers the
// delivery error of its step.
struct QueueTxnError {
  DeliveryError error;
  QueueTxnError(store::StoreError e) : error(DeliveryError::storage(std::move(e))) {}  // NOLINT
  QueueTxnError(DeliveryError e) : error(std::move(e)) {}                               // NOLINT
};

DeliveryError storage_of(MailStoreError e) {
  if (e.kind == MailStoreError::Kind::Store) return DeliveryError::storage(std::move(e.store));
  return DeliveryError::mail(std::move(e));
}

// The sent record of the message: the signed content, the own device and address, the items of
// the attachments; complete and read.
std::expected<proto::MessageRecord, DeliveryError> sent_record(
    const crypto::SignedSeal& sealed, const QueueMessageInput& in, std::uint64_t now) {
  proto::MessageRecord record;
  record.message_id = sealed.sealed.envelope.message_id;
  record.sender_device = in.own.device_id;
  auto sender = proto::BoundedString<proto::kMailSenderMaxLen>::copy(in.own_address);
  if (!sender) return std::unexpected(DeliveryError{delivery_error::Codec{sender.error()}});
  record.sender = std::move(*sender);
  record.time = now;
  record.content = sealed.content;
  if (!sealed.sealed.bcc.empty()) {
    auto bcc = proto::MailPartyList::from(sealed.sealed.bcc);
    if (!bcc) return std::unexpected(DeliveryError{delivery_error::Codec{bcc.error()}});
    record.bcc = std::move(*bcc);
  }
  auto items = proto::MailIdList::from(in.attachment_items);
  if (!items) return std::unexpected(DeliveryError{delivery_error::Codec{items.error()}});
  record.attachment_items = std::move(*items);
  record.content_complete = true;
  record.read = true;
  return record;
}

}  // namespace

StoreJobBody<QueuedMessage> queue_message_job(QueueMessageInput input) {
  return [in = std::move(input)](MailState& state, store::Store& store,
                                 const StoreJobEnv& env) -> std::expected<QueuedMessage,
                                                                          DeliveryError> {
    const auto& descriptors = in.message.content.attachments;
    if (descriptors.size() != in.attachment_items.size()) {
      return std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
    }
    if (!in.own.key_set) return std::unexpected(DeliveryError{delivery_error::CryptoFault{}});
    auto sealed = crypto::seal_and_keep_content(in.message, in.own.key_set->identity,
                                                in.own.device_id, in.message_id);
    if (!sealed) {
      return std::unexpected(
          DeliveryError{delivery_error::CryptoFault{static_cast<std::uint8_t>(sealed.error())}});
    }
    auto record = sent_record(*sealed, in, env.now);
    if (!record) return std::unexpected(std::move(record.error()));

    std::vector<QueuedRecipient> recipients;
    std::vector<std::vector<PeerDeviceKeys>> devices;
    recipients.reserve(in.recipients.size());
    devices.reserve(in.recipients.size());
    for (const SendRecipient& r : in.recipients) {
      recipients.push_back({r.address, {}, static_cast<std::uint8_t>(r.kind)});
      devices.push_back(r.devices);
    }
    std::vector<QueuedAttachment> attachments;
    attachments.reserve(descriptors.size());
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      attachments.push_back({in.attachment_items[i], descriptors[i].chunks.items()});
    }
    std::vector<store::ItemId> attachment_items;
    for (const Id16& id : in.attachment_items) attachment_items.push_back(store::ItemId{id});
    MailboxCopy copy{new_mail_item(record->content, *record, env.now,
                                   record->content.attachments.items(), proto::MailOrigin::Sent),
                     MailStoreRef{std::move(attachment_items), std::nullopt, {}, std::nullopt},
                     *record};
    auto plan = plan_outbox_message(sealed->sealed, recipients, attachments, env.now,
                                    in.expiry_window, std::move(copy));
    if (!plan) return std::unexpected(DeliveryError::mail(std::move(plan.error())));

    struct Written {
      QueuedOutbox outbox;
      std::optional<QueuedArchiveCopy> archive_copy;
    };
    auto written = store::store_transaction(
        store, [&](store::StoreTxn& txn) -> std::expected<Written, QueueTxnError> {
          Written w;
          if (in.archive) {
            auto archived = build_received_archive_message(store, in.own_address, *record,
                                                           env.now, ArchiveDirection::Sent);
            if (!archived) return std::unexpected(storage_of(std::move(archived.error())));
            const ArchiveSigner signer{&in.own.key_set->identity, in.own.device_id,
                                       in.own_address};
            auto copied = archive_copy_insert(txn, *in.archive, signer, *archived,
                                              ArchiveDirection::Sent, env.now);
            if (!copied) return std::unexpected(storage_of(std::move(copied.error())));
            w.archive_copy = *copied;
          }
          if (auto k = make_key_packets(txn, in.own, sealed->sealed, plan->entry.recipients,
                                        devices, env.now);
              !k) {
            return std::unexpected(DeliveryError::storage(std::move(k.error())));
          }
          auto queued = queue_outbox_message_txn(txn, *plan);
          if (!queued) return std::unexpected(DeliveryError::mail(std::move(queued.error())));
          w.outbox = std::move(*queued);
          return w;
        });
    if (!written) return std::unexpected(std::move(written.error().error));
    QueuedMessage out;
    out.message_id = apply_queued_outbox(state.outbox, std::move(written->outbox), &state.mailbox);
    out.archive_copy = written->archive_copy;
    return out;
  };
}

}  // namespace vantrel::mail
