/*
 * Takes messages that are known from sync or handed over by another device into this device's
 * outbox. Both forms seal the content again with this device's keys, make the key packets, queue
 * the message, and then replay the deliveries and cancels already found in the sync state.
 * `adopt_synced_message` is for a message the mailbox doesn't have yet and adds the mailbox copy;
 * `adopt_handed_over_message` is for one the mailbox has but the outbox doesn't, and then settles
 * each recipient's progress. The two coroutines at the end run these functions as store jobs.
 */
#include "vantrel/mail/store/adopt.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "vantrel/crypto/sealing/associated_data.hpp"
#include "vantrel/mail/store/key_packets.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/sync/recipient_actions.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

DeliveryError crypto_fault(crypto::ContentError e) {
  return DeliveryError{delivery_error::CryptoFault{static_cast<std::uint8_t>(e)}};
}

DeliveryError length_refused(proto::LengthError e) {
  return DeliveryError{delivery_error::Codec{e}};
}

// A store error keeps its cause; every other kind is reported as corrupt sync data.
DeliveryError replay_failed(const MailStoreError& e) {
  return DeliveryError{delivery_error::SyncCodec{e.kind == MailStoreError::Kind::Store
                                                     ? sync::SyncError::from_store(e.store)
                                                     : sync::SyncError::corrupt()}};
}

// The steps both forms share before queueing: sealed afresh here, then one transaction making
// every recipient device's key packet, whose copies are added to the recipients.
struct Resealed {
  // `recipients` keeps the order of the message's own list, so an index means the same recipient
  // in both.
  crypto::SealedContent sealed;
  std::vector<QueuedRecipient> recipients;
};

std::expected<Resealed, DeliveryError> reseal_with_packets(store::Store& store,
                                                           const StoreJobEnv& env,
                                                           const AdoptedMessage& in) {
  // `key_set` is dereferenced without a test, so the caller must have set it.
  const crypto::DeviceKeySet& keys = *in.own.key_set;
  // The message keeps its id; only the sealing is new, made with this device's identity and device
  // id.
  auto sealed =
      crypto::seal_message_content(in.content, keys.identity, in.own.device_id, in.message_id);
  if (!sealed) return std::unexpected(crypto_fault(sealed.error()));
  std::vector<proto::OutboxRecipient> packed(in.recipients.size());
  // A kind queueing will refuse gets no blind-copy list into its key records meanwhile.
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const std::uint8_t kind = in.recipients[i].kind;
    packed[i].kind = kind <= static_cast<std::uint8_t>(proto::RecipientKind::BlindWithList)
                         ? static_cast<proto::RecipientKind>(kind)
                         : proto::RecipientKind::Blind;
  }
  auto made = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    auto r = make_key_packets(txn, in.own, *sealed, packed, in.devices, env.now);
    if (!r) return std::unexpected(MailStoreError(std::move(r.error())));
    return {};
  });
  // Store errors pass through with their cause. Other failures of the transaction are reported as
  // a malformed "session" record.
  if (!made) {
    return std::unexpected(DeliveryError::storage(made.error().kind == MailStoreError::Kind::Store
                                                      ? std::move(made.error().store)
                                                      : store::StoreError::malformed("session")));
  }
  // The recipients are copied with the kind they came with, not the one narrowed for the key
  // records, so queueing still sees a kind it has to refuse.
  Resealed out{std::move(*sealed), in.recipients};
  for (std::size_t i = 0; i < packed.size(); ++i) {
    // `packed` was sized from the recipients and filled by index, so its entry i holds the device
    // copies of recipient i.
    for (auto& copy : packed[i].devices) out.recipients[i].copies.push_back(std::move(copy));
  }
  return out;
}

std::expected<void, DeliveryError> replay(MailState& state, store::Store& store,
                                          const StoreJobEnv& env, const Id16& message_id,
                                          std::span<const SyncedDelivery> deliveries) {
  // Each delivery is recorded with the time it carries, in the order given. The first failure ends
  // the loop, and the deliveries after it aren't recorded.
  for (const SyncedDelivery& d : deliveries) {
    auto r = mailbox_node_store(store, state.mailbox, state.outbox, message_id, d.address,
                                d.device_id, d.time, env.now);
    if (!r) return std::unexpected(replay_failed(r.error()));
  }
  return {};
}

bool synced_cancel(const std::optional<sync::SyncState>& state, const Id16& message_id,
                   std::string_view address) {
  // Without a sync state nothing counts as cancelled. With one, an action of a different kind
  // doesn't count either.
  if (!state) return false;
  const auto action = synced_recipient_action(*state, message_id, address);
  return action && action->kind == static_cast<std::uint8_t>(RecipientActionKind::Cancelled);
}

bool delivered_or_read(const proto::RecipientStatus& s) noexcept {
  return std::holds_alternative<proto::RecipientDelivered>(s) ||
         std::holds_alternative<proto::RecipientRead>(s);
}

}  // namespace

std::vector<SyncedDelivery> synced_deliveries(const std::optional<sync::SyncState>& state,
                                              const Id16& message_id) {
  // Finds the message's delivery entries in the sync state; with no state the list is empty.
  // Entries for the same address aren't merged, since each carries its own device and time.
  std::vector<SyncedDelivery> out;
  if (!state) return out;
  for (const sync::SyncKey& key : sync::sync_map_keys(*state, message_id)) {
    if (!std::holds_alternative<sync::key::RecipientStatus>(key)) continue;
    const sync::SyncOpRef op = sync::sync_state_get(*state, key);
    // A key without an operation, or whose change is of a different type, is skipped and not
    // treated as an error.
    if (!op) continue;
    const auto* status = std::get_if<sync::change::RecipientStatus>(&op->change());
    if (status == nullptr) continue;
    // The address is copied into a string, so the list stays valid while the callers go on to
    // change the mail state.
    out.push_back(
        SyncedDelivery{std::string(status->recipient.view()), status->device_id, status->at});
  }
  return out;
}

std::expected<proto::MessageRecord, DeliveryError> key_id_record(
    const OwnDeviceKeys& own, std::string_view own_address, const crypto::SealedContent& sealed,
    std::span<const Id16> item_ids, std::uint64_t time) {
  const proto::OutboxEnvelope& envelope = sealed.envelope;
  // The record's content comes from opening the envelope that was just sealed, so the record holds
  // what the envelope really contains. The view only points into `sealed`, which must outlive the
  // call.
  const crypto::SealedContentView view{envelope.sealed_content.view(), envelope.message_id,
                                       envelope.sender_device, envelope.content_nonce,
                                       sealed.content_key.bytes};
  auto content = crypto::open_content<proto::MessageContent>(view);
  if (!content) return std::unexpected(crypto_fault(content.error()));
  proto::MessageRecord record;
  record.message_id = envelope.message_id;
  record.sender_device = own.device_id;
  record.time = time;
  record.content = std::move(*content);
  // The blind-copy list is kept beside the envelope in `sealed`, so it is added separately from
  // the opened content. A list too long for the record is reported as too many recipients.
  if (!sealed.bcc.empty()) {
    auto bcc = proto::MailPartyList::from(sealed.bcc);
    if (!bcc) return std::unexpected(crypto_fault(crypto::ContentError::TooManyRecipients));
    record.bcc = std::move(*bcc);
  }
  // The record's fields have length limits, so an address or an item list that doesn't fit is
  // returned as a codec error.
  auto sender = decltype(record.sender)::copy(own_address);
  if (!sender) return std::unexpected(length_refused(sender.error()));
  record.sender = std::move(*sender);
  auto items = proto::MailIdList::from(std::vector<Id16>(item_ids.begin(), item_ids.end()));
  if (!items) return std::unexpected(length_refused(items.error()));
  record.attachment_items = std::move(*items);
  // This is the sender's own message, so it counts as complete and read from the start.
  record.content_complete = true;
  record.read = true;
  return record;
}

std::expected<bool, DeliveryError> adopt_synced_message(MailState& state, store::Store& store,
                                                        const StoreJobEnv& env,
                                                        const AdoptedMessage& in) {
  // False means that nothing was adopted, which isn't an error. The checks come before any
  // sealing, so a message that needs no work makes no key packets.
  if (mailbox_find(state.mailbox, in.message_id) != nullptr) return false;
  if (const OutboxEntry* queued = find_outbox_entry(state.outbox, in.message_id);
      queued != nullptr && queued->record.content_key) {
    return false;
  }
  const std::vector<SyncedDelivery> deliveries = synced_deliveries(state.sync, in.message_id);
  // A recipient needs no delivery from here once another device delivered it or cancelled it.
  const bool all_covered =
      std::all_of(in.recipients.begin(), in.recipients.end(), [&](const QueuedRecipient& r) {
        // With recipients a and b, a delivered elsewhere and b cancelled, all are covered and
        // nothing is queued. If b is neither, the whole message is adopted and the delivery to a
        // is replayed afterwards. An empty recipient list also counts as covered.
        return std::any_of(deliveries.begin(), deliveries.end(),
                           [&](const SyncedDelivery& d) { return d.address == r.address; }) ||
               synced_cancel(state.sync, in.message_id, r.address);
      });
  if (all_covered) return false;

  auto resealed = reseal_with_packets(store, env, in);
  if (!resealed) return std::unexpected(std::move(resealed.error()));
  // Built before queueing, so a failure here leaves the outbox without a new entry.
  auto record = key_id_record(in.own, in.own_address, resealed->sealed, {}, in.queued_at);
  if (!record) return std::unexpected(std::move(record.error()));
  // Reads the record, so it must come before the record is moved into the mailbox copy.
  proto::MailItem item =
      new_mail_item(record->content, *record, in.queued_at, {}, proto::MailOrigin::Sent);
  MailboxCopy copy{std::move(item), MailStoreRef{}, std::move(*record)};
  // The copy enters the mailbox index with its ref naming the outbox item.
  auto queued =
      queue_outbox_message(state.outbox, store, resealed->sealed, resealed->recipients, {},
                           in.queued_at, in.expiry_window, std::move(copy), &state.mailbox);
  if (!queued) return std::unexpected(DeliveryError::mail(std::move(queued.error())));
  // Replaying records progress on the queued message, so it has to follow queueing.
  if (auto r = replay(state, store, env, in.message_id, deliveries); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The result is dropped on purpose: the message is already queued, and it stays adopted whatever
  // the replay of cancels returns.
  if (state.sync) (void)replay_recipient_cancels(store, state.outbox, *state.sync, in.message_id);
  return true;
}

std::expected<std::optional<std::vector<std::string>>, DeliveryError> adopt_handed_over_message(
    MailState& state, store::Store& store, const StoreJobEnv& env, const AdoptedHandover& in) {
  using Out = std::optional<std::vector<std::string>>;
  const AdoptedMessage& m = in.message;
  // An empty optional means that nothing was done: the message is already in the outbox or isn't
  // in the mailbox. Otherwise the result lists the address of each recipient that was settled.
  if (find_outbox_entry(state.outbox, m.message_id) != nullptr) return Out{};
  if (mailbox_find(state.mailbox, m.message_id) == nullptr) return Out{};
  const std::vector<SyncedDelivery> deliveries = synced_deliveries(state.sync, m.message_id);

  auto resealed = reseal_with_packets(store, env, m);
  if (!resealed) return std::unexpected(std::move(resealed.error()));
  std::vector<QueuedAttachment> attachments;
  // Ids and refs are paired by position and a surplus on either side is ignored: three ids with
  // two refs give two attachments.
  const std::size_t pairs = std::min(in.attachment_ids.size(), in.attachment_refs.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& chunks = in.attachment_refs[i].chunks;
    attachments.push_back(QueuedAttachment{
        in.attachment_ids[i], std::vector<proto::Digest32>(chunks.begin(), chunks.end())});
  }
  // No mailbox copy is passed, because the mailbox already holds this message.
  auto queued = queue_outbox_message(state.outbox, store, resealed->sealed, resealed->recipients,
                                     attachments, m.queued_at, m.expiry_window);
  if (!queued) return std::unexpected(DeliveryError::mail(std::move(queued.error())));
  if (auto r = replay(state, store, env, m.message_id, deliveries); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (state.sync) (void)replay_recipient_cancels(store, state.outbox, *state.sync, m.message_id);

  std::vector<std::string> addresses;
  const std::size_t count = state.outbox.at(m.message_id).recipients.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Read again each round: every step replaces the entry's values after its COMMIT.
    const proto::OutboxRecipient& recipient = state.outbox.at(m.message_id).recipients[i];
    // Copied because the step below replaces the entry's values, while the address is still needed
    // after it.
    const std::string address(recipient.address.view());
    const auto index = static_cast<std::uint32_t>(i);
    std::vector<proto::DeviceId> reached;
    // Kept apart from `reached`, since a recipient may be listed with no devices. Such a recipient
    // still takes the merge path, with an empty list.
    bool listed = false;
    for (const HandedOverReach& r : in.reach) {
      if (r.address != address) continue;
      listed = true;
      // Several entries for one address add up to one device list.
      reached.insert(reached.end(), r.devices.begin(), r.devices.end());
    }
    MailResult<void> step;
    // The handover's own report comes first. A recipient it doesn't list takes the synced progress
    // if the replay left it delivered or read; one that is neither goes to
    // `outbox_record_progress`.
    if (listed) {
      auto merged = outbox_merge_reached_devices(state.outbox, store, m.message_id, index, reached);
      if (!merged) step = std::unexpected(std::move(merged.error()));
    } else if (delivered_or_read(recipient.status)) {
      step = outbox_apply_synced_progress(state.outbox, store, m.message_id, index);
    } else {
      auto cancelled = outbox_record_progress(state.outbox, store, m.message_id, address);
      if (!cancelled) step = std::unexpected(std::move(cancelled.error()));
    }
    // The first failing step ends the function with an error, though the steps of earlier
    // recipients are already committed.
    if (!step) return std::unexpected(DeliveryError::mail(std::move(step.error())));
    addresses.push_back(address);
  }
  return Out{std::move(addresses)};
}

rt::awaitable<StoreJobResult<bool>> adopt_synced_message_job(StoreJobContext ctx,
                                                             AdoptedMessage in) {
  // The job owns the message, moved into the closure, so nothing refers to the caller's data when
  // the body runs.
  auto body = [in = std::move(in)](MailState& state, store::Store& store, const StoreJobEnv& env) {
    return adopt_synced_message(state, store, env, in);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<std::optional<std::vector<std::string>>>>
adopt_handed_over_message_job(StoreJobContext ctx, AdoptedHandover in) {
  // As above, the closure owns the handover, with its reach lists and attachment refs.
  auto body = [in = std::move(in)](MailState& state, store::Store& store, const StoreJobEnv& env) {
    return adopt_handed_over_message(state, store, env, in);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::mail
