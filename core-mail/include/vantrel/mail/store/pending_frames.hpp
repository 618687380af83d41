#pragma once
// The frames a device owes its peers, each waiting as one row until the sender delivered it:
// receipts ("receipt_out", under the acknowledged message's item, so they go with it), delete
// requests, introductions, acceptances, contact frames and the own card's targets (under the
// mail-state item). Queueing the same frame again replaces its row. The sender gathers a peer's
// rows by comparing the recipient address byte for byte, and removes each once delivered.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

template <class T>
using PendingRows = std::vector<std::pair<store::RowId, T>>;

// Transactions, each one mail-store transaction.
MailResult<void> put_pending_introduction_txn(store::Store& store, const store::RowId& row_id,
                                              const store::ItemId& item, proto::ByteView payload);
MailResult<void> put_pending_acceptance_txn(store::Store& store, const store::RowId& row_id,
                                            const store::ItemId& item, proto::ByteView payload);
MailResult<void> put_pending_contact_frame_txn(store::Store& store, const store::RowId& row_id,
                                               const store::ItemId& item, proto::ByteView payload);
struct PendingPayload {
  store::RowId row_id{};
  proto::WipedBytes payload;
};
MailResult<void> put_pending_deletes_txn(store::Store& store, std::span<const PendingPayload> rows,
                                         const store::ItemId& item);
// An absent row is no error.
MailResult<void> delete_pending_receipts_txn(store::Store& store,
                                             std::span<const store::RowId> row_ids);
// Deletes the listed targets, upserts the own card, inserts the new targets (a row id given
// twice fails the whole transaction with AlreadyExists).
MailResult<void> set_own_card_txn(store::Store& store, std::span<const store::RowId> current,
                                  proto::ByteView own_card, const store::ItemId& item,
                                  std::span<const PendingPayload> targets);
// Replaces an existing target's payload; never recreates a row that is gone.
MailResult<void> update_card_target_txn(store::Store& store, const store::RowId& row_id,
                                        proto::ByteView payload);

// Queueing.
// The receipt row shares the id and item of the message's inbox row; NotFound without it.
MailResult<void> queue_receipt_row(store::Store& store, const store::RowId& content_id,
                                   const proto::PendingReceipt& receipt);
MailResult<void> queue_introduction_row(store::Store& store,
                                        const proto::PendingIntroduction& introduction);
MailResult<void> contact_accept_record(store::Store& store,
                                       const proto::PendingAcceptance& acceptance);
MailResult<void> queue_contact_frame_row(store::Store& store,
                                         const proto::PendingContactFrame& frame);
// All the deletes in one transaction; the first that does not encode stops it with nothing
// written.
MailResult<void> queue_delete_notices(store::Store& store,
                                      std::span<const proto::PendingDelete> requests);
// Sets the own card and restarts its sending to every target: Malformed "user id" for a target
// over 47 bytes, AlreadyExists for one given twice (the old card and targets stay).
MailResult<void> build_contact_card(store::Store& store, const proto::ContactCard& own_card,
                                    std::span<const std::string> targets);

// Readers, in row-id order; a row that does not decode fails the whole listing with its word.
MailResult<PendingRows<proto::PendingReceipt>> load_pending_receipts(store::Store& store);
MailResult<PendingRows<proto::PendingDelete>> load_pending_deletes(store::Store& store);
MailResult<PendingRows<proto::PendingIntroduction>> load_pending_introductions(store::Store& store);
MailResult<PendingRows<proto::PendingAcceptance>> load_pending_acceptances(store::Store& store);
MailResult<PendingRows<proto::PendingContactFrame>> load_pending_contact_frames(
    store::Store& store);

struct CardForTarget {
  store::RowId row_id{};
  proto::CardTarget target;
  proto::ContactCard card;
};
// The target's row and the own card; none when either is absent.
MailResult<std::optional<CardForTarget>> load_card_for_target(store::Store& store,
                                                              std::string_view target);
struct CardTargets {
  PendingRows<proto::CardTarget> targets;
  std::optional<proto::ContactCard> own_card;
};
MailResult<CardTargets> load_card_targets(store::Store& store);
// Done: the target's row is deleted; otherwise the devices served so far are written.
MailResult<void> finish_card_target(store::Store& store, const store::RowId& row_id, bool done,
                                    const proto::CardTarget& target);

// Deletes a sent contact frame or acceptance only when the stored record equals the sent one in
// every field (a record queued again meanwhile stays); true when it deleted.
using SentContactRecord = std::variant<proto::PendingContactFrame, proto::PendingAcceptance>;
MailResult<bool> remove_pending_contact_frame(store::Store& store, const store::RowId& row_id,
                                              const SentContactRecord& sent);

// A delete request from an authenticated peer device: applied only when the peer device is its
// signer and its signature verifies under that device's key. The message is deleted under the
// peer's address as the delete key, never a field of the request. None: not applied.
MailResult<std::optional<MailboxCommitResult>> apply_peer_delete_request(
    Mailbox& mailbox, store::Store& store, std::string_view peer_address,
    const proto::DeviceId& peer_device, const proto::HybridPublicKey& peer_key,
    const proto::DeleteRequest& request, std::uint64_t now_secs);

// After the account was restored from its recovery phrase: every ratchet session goes, every
// pending receipt goes (they carry the old device's signature), and the pending deletes another
// device signed are signed again by the new one with the same stamp under the same row ids.
MailResult<void> reset_after_restore(store::Store& store, const crypto::IdentityKey& identity,
                                     const proto::DeviceId& device_id);

// What the sender takes for one peer.
struct OutboxWork {
  Id16 message_id{};
  std::uint32_t index = 0;
  proto::RecipientKind kind = proto::RecipientKind::Visible;
  std::vector<proto::DeviceCopy> copies;
  friend bool operator==(const OutboxWork&, const OutboxWork&) = default;
};
struct PeerPending {
  PendingRows<proto::PendingReceipt> receipts;
  PendingRows<proto::PendingDelete> deletes;
  PendingRows<proto::ArchiveNoticeOut> archive_notices;
  PendingRows<proto::PendingIntroduction> introductions;
  std::vector<FanoutItem> fanout;
  std::vector<OutboxWork> outbox;  // waiting or delivering, by queued time
  bool card_due = false;           // the own card waits for this peer (`load_card_for_target`)
};
// The peer's recipients that are waiting or delivering, by the message's queued time.
std::vector<OutboxWork> peer_outbox_work(const OutboxMap& outbox, std::string_view peer);

rt::awaitable<StoreJobResult<PeerPending>> gather_peer_pending_job(StoreJobContext ctx,
                                                                   std::string peer);
rt::awaitable<StoreJobResult<bool>> remove_pending_receipt_job(StoreJobContext ctx,
                                                               store::RowId row_id);
rt::awaitable<StoreJobResult<bool>> remove_pending_delete_job(StoreJobContext ctx,
                                                              store::RowId row_id);
rt::awaitable<StoreJobResult<bool>> remove_pending_introduction_job(StoreJobContext ctx,
                                                                    store::RowId row_id);
rt::awaitable<StoreJobResult<std::optional<CardForTarget>>> load_card_for_target_job(
    StoreJobContext ctx, std::string target);
rt::awaitable<StoreJobResult<void>> finish_card_target_job(StoreJobContext ctx, store::RowId row_id,
                                                           bool done, proto::CardTarget target);

}  // namespace vantrel::mail
