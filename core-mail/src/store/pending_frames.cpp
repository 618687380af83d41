/*
 * Stores work waiting to go to peers: receipts, delete requests, introductions, contact frames,
 * acceptances, and the own card with one row per target. Queueing encodes a record, finds the item
 * it belongs to and writes it at a row ID derived from what it concerns, so queueing the same
 * thing again replaces the waiting row. gather_peer_pending_job collects work for one peer, adding
 * outbox work from memory, and the remove functions later delete rows by the IDs the loaders
 * returned. The functions ending in _job run such steps through run_store_job and report
 * DeliveryError.
 */
#include "vantrel/mail/store/pending_frames.hpp"

#include <algorithm>
#include <utility>

#include "stored_rows.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/mail/store/sync_jobs.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

using detail::decode_stored;
using detail::encode_stored;
using detail::lift;

namespace {

// The word of a receipt that does not encode.
constexpr std::string_view kReceiptWriteWord = "inbox record";
constexpr std::string_view kUserIdWord = "user id";

// Opens a transaction of its own for a single row, so rows that must be stored together need a
// function such as put_pending_deletes_txn instead.
MailResult<void> upsert_one(store::Store& store, const MailTable& table, const store::RowId& row_id,
                            const store::ItemId& item, proto::ByteView payload) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    return upsert_mail_row(txn, table.name, row_id, item, payload);
  });
}

// Gets the mail-state item, encodes the record and upserts it at `row_id`.
template <class T>
MailResult<void> queue_under_mail_state(store::Store& store, const MailTable& table,
                                        const store::RowId& row_id, const T& record) {
  auto item = load_mail_state(store);
  if (!item) return std::unexpected(std::move(item.error()));
  // Encoding comes before upsert_one opens its transaction, so a record that does not encode never
  // reaches the store.
  auto payload = encode_stored(record, table.word);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return upsert_one(store, table, row_id, *item, *payload);
}

// Keeps rows whose address equals peer exactly, in their existing order. address_of receives the
// record without its row ID and picks the field that names the peer, which differs between record
// types.
template <class T>
PendingRows<T> for_peer(PendingRows<T> rows, std::string_view peer, auto address_of) {
  std::erase_if(rows, [&](const auto& r) { return address_of(r.second) != peer; });
  return rows;
}

template <class F>
auto job_result(MailResult<F> r) -> std::expected<F, DeliveryError> {
  if (!r) return std::unexpected(detail::job_error(std::move(r.error())));
  // A void result has no value to move out, so it needs a branch of its own.
  if constexpr (std::is_void_v<F>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Shared by the remove jobs; the bool is the one store_delete_row returns. The body keeps table as
// a view, so the name must outlive the job, as the names in tables do.
rt::awaitable<StoreJobResult<bool>> delete_row_job(StoreJobContext ctx, std::string_view table,
                                                   store::RowId row_id) {
  auto body = [table, row_id](MailState&, store::Store& store,
                              const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
    auto r = store::store_delete_row(store, table, row_id);
    if (!r) return std::unexpected(DeliveryError::storage(std::move(r.error())));
    return *r;
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

}  // namespace

// This function and the next two differ only in their table. They take a payload that is already
// encoded and an item chosen by the caller, whereas queue_under_mail_state supplies both itself.
MailResult<void> put_pending_introduction_txn(store::Store& store, const store::RowId& row_id,
                                              const store::ItemId& item, proto::ByteView payload) {
  return upsert_one(store, tables::kIntroOut, row_id, item, payload);
}
MailResult<void> put_pending_acceptance_txn(store::Store& store, const store::RowId& row_id,
                                            const store::ItemId& item, proto::ByteView payload) {
  return upsert_one(store, tables::kContactAcceptOut, row_id, item, payload);
}
MailResult<void> put_pending_contact_frame_txn(store::Store& store, const store::RowId& row_id,
                                               const store::ItemId& item, proto::ByteView payload) {
  return upsert_one(store, tables::kContactOut, row_id, item, payload);
}

// One transaction covers all rows, and the first upsert that fails ends it with that error.
MailResult<void> put_pending_deletes_txn(store::Store& store, std::span<const PendingPayload> rows,
                                         const store::ItemId& item) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    for (const auto& r : rows) {
      if (auto u = upsert_mail_row(txn, tables::kDeleteOut.name, r.row_id, item, r.payload); !u) {
        return u;
      }
    }
    return {};
  });
}

MailResult<void> delete_pending_receipts_txn(store::Store& store,
                                             std::span<const store::RowId> row_ids) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    for (const auto& id : row_ids) {
      if (auto d = lift(store::txn_delete_row(txn, tables::kReceiptOut.name, id)); !d) {
        return std::unexpected(std::move(d.error()));
      }
    }
    return {};
  });
}

// Replaces the own card and its whole target list in one transaction, so the card and the rows
// that refer to it change together. Old rows are deleted first because a target can be in both
// lists and new rows are inserted, not upserted. With current rows A and B and targets B and C, A
// and B are deleted, then B and C are inserted, so B starts afresh.
MailResult<void> set_own_card_txn(store::Store& store, std::span<const store::RowId> current,
                                  proto::ByteView own_card, const store::ItemId& item,
                                  std::span<const PendingPayload> targets) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    for (const auto& id : current) {
      if (auto d = lift(store::txn_delete_row(txn, tables::kCardOut.name, id)); !d) {
        return std::unexpected(std::move(d.error()));
      }
    }
    if (auto u = upsert_mail_row(txn, tables::kCardSelf.name, kCardSelfRow, item, own_card); !u) {
      return u;
    }
    for (const auto& t : targets) {
      if (auto i =
              lift(store::txn_insert_row(txn, tables::kCardOut.name, t.row_id, item, t.payload));
          !i) {
        return i;
      }
    }
    return {};
  });
}

MailResult<void> update_card_target_txn(store::Store& store, const store::RowId& row_id,
                                        proto::ByteView payload) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    auto row = lift(store::txn_get_row(txn, tables::kCardOut.name, row_id));
    if (!row) return std::unexpected(std::move(row.error()));
    // A missing row counts as success and is not created again. The target may have been removed
    // in the meantime, and an upsert here would bring it back.
    if (!row->has_value()) return {};
    return lift(store::txn_update_row(txn, tables::kCardOut.name, row_id, payload));
  });
}

// The receipt takes the row ID of its message, so a message has at most one waiting receipt and a
// later one replaces it. The inbox row is read in the same transaction as the write, so the
// message cannot vanish between the two steps; if it is already gone, the result is not_found.
MailResult<void> queue_receipt_row(store::Store& store, const store::RowId& content_id,
                                   const proto::PendingReceipt& receipt) {
  auto payload = encode_stored(receipt, kReceiptWriteWord);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    auto inbox = lift(store::txn_get_row(txn, tables::kInbox.name, content_id));
    if (!inbox) return std::unexpected(std::move(inbox.error()));
    if (!inbox->has_value()) return std::unexpected(MailStoreError(store::StoreError::not_found()));
    // The receipt lives and dies with the message's item.
    return upsert_mail_row(txn, tables::kReceiptOut.name, content_id, (*inbox)->item, *payload);
  });
}

MailResult<void> queue_introduction_row(store::Store& store,
                                        const proto::PendingIntroduction& introduction) {
  // The key joins the peer and the address on the introduced card. The same pair overwrites its
  // waiting row, while another card address for that peer gets a row of its own.
  const auto row_id =
      intro_out_row_id(introduction.peer.view(), introduction.record.card.address.view());
  return queue_under_mail_state(store, tables::kIntroOut, row_id, introduction);
}

MailResult<void> contact_accept_record(store::Store& store,
                                       const proto::PendingAcceptance& acceptance) {
  // The exchange ID is part of the key, so one user can have several exchanges waiting at once.
  const auto row_id = contact_accept_out_row_id(acceptance.user_id.view(), acceptance.exchange_id);
  return queue_under_mail_state(store, tables::kContactAcceptOut, row_id, acceptance);
}

MailResult<void> queue_contact_frame_row(store::Store& store,
                                         const proto::PendingContactFrame& frame) {
  // The key has the same parts as an acceptance, but the table is separate, so both can wait for
  // one exchange.
  const auto row_id = contact_out_row_id(frame.user_id.view(), frame.exchange_id);
  return queue_under_mail_state(store, tables::kContactOut, row_id, frame);
}

// All requests are encoded before the transaction opens, so one that fails leaves the whole batch
// unqueued. Rows are keyed by message and recipient: one message deleted for three recipients
// makes three rows.
MailResult<void> queue_delete_notices(store::Store& store,
                                      std::span<const proto::PendingDelete> requests) {
  auto item = load_mail_state(store);
  if (!item) return std::unexpected(std::move(item.error()));
  std::vector<PendingPayload> rows;
  rows.reserve(requests.size());
  for (const auto& r : requests) {
    auto payload = encode_stored(r, tables::kDeleteOut.word);
    if (!payload) return std::unexpected(std::move(payload.error()));
    rows.push_back(
        {delete_out_row_id(r.request.message_id, r.recipient.view()), std::move(*payload)});
  }
  return put_pending_deletes_txn(store, rows, *item);
}

// Stores a new own card and makes it due to each target. Addresses are checked and records encoded
// before anything is written, so bad input leaves the old card and targets in place. An empty
// target list still stores the card and clears the old targets.
MailResult<void> build_contact_card(store::Store& store, const proto::ContactCard& own_card,
                                    std::span<const std::string> targets) {
  auto item = load_mail_state(store);
  if (!item) return std::unexpected(std::move(item.error()));
  auto card = encode_stored(own_card, tables::kCardSelf.word);
  if (!card) return std::unexpected(std::move(card.error()));
  std::vector<PendingPayload> rows;
  rows.reserve(targets.size());
  for (const auto& t : targets) {
    auto address = proto::AddressText::from(t);
    if (!address) return std::unexpected(MailStoreError::malformed(kUserIdWord));
    auto payload = encode_stored(proto::CardTarget{std::move(*address), {}}, tables::kCardOut.word);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // The row ID comes from the address text as given. load_card_for_target derives it the same
    // way, so both sides must use the same spelling.
    rows.push_back({card_out_row_id(t), std::move(*payload)});
  }
  auto current = lift(store::store_list_row_ids(store, tables::kCardOut.name));
  if (!current) return std::unexpected(std::move(current.error()));
  return set_own_card_txn(store, *current, *card, *item, rows);
}

// This loader and the four after it return each record with its row ID, the key by which the row
// can later be removed or rewritten.
MailResult<PendingRows<proto::PendingReceipt>> load_pending_receipts(store::Store& store) {
  return detail::list_stored_readable<proto::PendingReceipt>(store, tables::kReceiptOut.name);
}
MailResult<PendingRows<proto::PendingDelete>> load_pending_deletes(store::Store& store) {
  return detail::list_stored_readable<proto::PendingDelete>(store, tables::kDeleteOut.name);
}
MailResult<PendingRows<proto::PendingIntroduction>> load_pending_introductions(
    store::Store& store) {
  return detail::list_stored_readable<proto::PendingIntroduction>(store, tables::kIntroOut.name);
}
MailResult<PendingRows<proto::PendingAcceptance>> load_pending_acceptances(store::Store& store) {
  return detail::list_stored_readable<proto::PendingAcceptance>(store,
                                                                tables::kContactAcceptOut.name);
}
MailResult<PendingRows<proto::PendingContactFrame>> load_pending_contact_frames(
    store::Store& store) {
  return detail::list_stored_readable<proto::PendingContactFrame>(store, tables::kContactOut.name);
}

// Returns an empty optional when nothing is due, either because the target has no row or because
// no own card is stored. The row ID comes along so that finish_card_target can address the same
// row.
MailResult<std::optional<CardForTarget>> load_card_for_target(store::Store& store,
                                                              std::string_view target) {
  const auto row_id = card_out_row_id(target);
  auto t = detail::get_stored<proto::CardTarget>(store, tables::kCardOut.name, row_id,
                                                 tables::kCardOut.word);
  if (!t) return std::unexpected(std::move(t.error()));
  if (!t->has_value()) return std::optional<CardForTarget>{};
  auto card = detail::get_stored<proto::ContactCard>(store, tables::kCardSelf.name, kCardSelfRow,
                                                     tables::kCardSelf.word);
  if (!card) return std::unexpected(std::move(card.error()));
  if (!card->has_value()) return std::optional<CardForTarget>{};
  return std::optional(CardForTarget{row_id, std::move(**t), std::move(**card)});
}

// Unlike load_card_for_target, this returns the targets even when no own card is stored. own_card
// is then empty, and the caller must check it.
MailResult<CardTargets> load_card_targets(store::Store& store) {
  CardTargets out;
  auto targets =
      detail::list_stored<proto::CardTarget>(store, tables::kCardOut.name, tables::kCardOut.word);
  if (!targets) return std::unexpected(std::move(targets.error()));
  out.targets = std::move(*targets);
  auto card = detail::get_stored<proto::ContactCard>(store, tables::kCardSelf.name, kCardSelfRow,
                                                     tables::kCardSelf.word);
  if (!card) return std::unexpected(std::move(card.error()));
  out.own_card = std::move(*card);
  return out;
}

// With done set, the row is deleted and target is ignored. Otherwise the changed target is written
// back for the next load to find.
MailResult<void> finish_card_target(store::Store& store, const store::RowId& row_id, bool done,
                                    const proto::CardTarget& target) {
  if (done) {
    auto d = lift(store::store_delete_row(store, tables::kCardOut.name, row_id));
    if (!d) return std::unexpected(std::move(d.error()));
    return {};
  }
  auto payload = encode_stored(target, tables::kCardOut.word);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return update_card_target_txn(store, row_id, *payload);
}

// Deletes a contact row only while it still holds the record that was sent. Another record may
// have been queued at the same row ID since then; comparing and deleting in one transaction leaves
// that one waiting. The result is false when the row is gone or differs.
MailResult<bool> remove_pending_contact_frame(store::Store& store, const store::RowId& row_id,
                                              const SentContactRecord& sent) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<bool> {
    return std::visit(
        [&]<class T>(const T& record) -> MailResult<bool> {
          // The variant's type picks the table. Any type but PendingContactFrame falls to
          // kContactAcceptOut, so a further alternative would need its own case here.
          const MailTable& table = std::is_same_v<T, proto::PendingContactFrame>
                                       ? tables::kContactOut
                                       : tables::kContactAcceptOut;
          auto row = lift(store::txn_get_row(txn, table.name, row_id));
          if (!row) return std::unexpected(std::move(row.error()));
          if (!row->has_value()) return false;
          auto stored = decode_stored<T>((*row)->payload, table.word);
          if (!stored) return std::unexpected(std::move(stored.error()));
          if (!(*stored == record)) return false;
          auto d = lift(store::txn_delete_row(txn, table.name, row_id));
          if (!d) return std::unexpected(std::move(d.error()));
          return *d;
        },
        sent);
  });
}

// Deletes a message at a peer's request, provided the request names peer_device and its signature
// verifies with peer_key. Failing either check gives an empty optional rather than an error, so
// callers can tell a refused request from a store failure. The message is looked up by the
// caller's peer_address together with the ID in the request.
MailResult<std::optional<MailboxCommitResult>> apply_peer_delete_request(
    Mailbox& mailbox, store::Store& store, std::string_view peer_address,
    const proto::DeviceId& peer_device, const proto::HybridPublicKey& peer_key,
    const proto::DeleteRequest& request, std::uint64_t now_secs) {
  if (request.device_id != peer_device) return std::optional<MailboxCommitResult>{};
  if (!crypto::verify_delete_request(request, peer_device, peer_key)) {
    return std::optional<MailboxCommitResult>{};
  }
  auto r = delete_message_by_key(mailbox, store, peer_address, request.message_id, now_secs);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional(std::move(*r));
}

// Moves stored state over to a new device ID: sessions and waiting receipts are deleted, and
// waiting delete requests are signed again. The steps are not one transaction, so a failure can
// leave earlier ones done. A second run continues from there, since deleted rows are no longer
// listed and requests already naming device_id are skipped.
MailResult<void> reset_after_restore(store::Store& store, const crypto::IdentityKey& identity,
                                     const proto::DeviceId& device_id) {
  // The old device's sessions, with their items.
  auto peers = lift(list_session_peers(store));
  if (!peers) return std::unexpected(std::move(peers.error()));
  for (const auto& peer : *peers) {
    if (auto d = lift(delete_peer_sessions(store, peer)); !d) return d;
  }

  // Receipts are dropped, not signed again, so listing their row IDs is enough and none has to be
  // decoded.
  auto receipts = lift(store::store_list_row_ids(store, tables::kReceiptOut.name));
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  if (auto d = delete_pending_receipts_txn(store, *receipts); !d) return d;

  auto deletes = load_pending_deletes(store);
  if (!deletes) return std::unexpected(std::move(deletes.error()));
  std::vector<PendingPayload> resigned;
  for (auto& [row_id, pending] : *deletes) {
    if (pending.request.device_id == device_id) continue;
    // Message ID and issue time are kept; the device and signature change.
    // apply_peer_delete_request refuses a request whose device ID differs from the peer's device,
    // so one still naming the old device would have no effect there.
    auto signed_request = crypto::sign_delete_request(identity, pending.request.message_id,
                                                      device_id, pending.request.issued_at);
    if (!signed_request) return std::unexpected(MailStoreError::malformed(tables::kDeleteOut.word));
    pending.request = std::move(*signed_request);
    auto payload = encode_stored(pending, tables::kDeleteOut.word);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Keeping the row ID makes the upsert overwrite the old request instead of adding a second
    // one.
    resigned.push_back({row_id, std::move(*payload)});
  }
  if (resigned.empty()) return {};
  auto item = load_mail_state(store);
  if (!item) return std::unexpected(std::move(item.error()));
  return put_pending_deletes_txn(store, resigned, *item);
}

// Works from memory alone and skips recipients that are no longer pending. Each pick also carries
// the queue time and message ID, which in_queue_order needs to arrange the result.
std::vector<OutboxWork> peer_outbox_work(const OutboxMap& outbox, std::string_view peer) {
  // A message with a pending recipient holds its content key (it is wiped only once every
  // recipient is finished), so the peer's index holds every message with work for it.
  std::vector<QueuedPick<OutboxWork>> picks;
  for_each_peer_recipient(outbox, peer, [&](const OutboxEntry& entry, std::size_t i) {
    const auto& r = entry.recipients[i];
    if (!recipient_pending(r)) return;
    const Id16& id = entry.record.message_id;
    picks.push_back(
        {entry.record.queued_at, id, OutboxWork{id, r.index, r.kind, r.devices.items()}});
  });
  return in_queue_order(std::move(picks));
}

// Collects the peer's waiting work in one store job. The first load that fails ends it, so a
// partly filled PeerPending is not returned. Contact frames and acceptances are not included.
rt::awaitable<StoreJobResult<PeerPending>> gather_peer_pending_job(StoreJobContext ctx,
                                                                   std::string peer) {
  auto body = [peer = std::move(peer)](
                  MailState& state, store::Store& store,
                  const StoreJobEnv&) -> std::expected<PeerPending, DeliveryError> {
    PeerPending out;
    auto receipts = load_pending_receipts(store);
    if (!receipts) return std::unexpected(detail::job_error(std::move(receipts.error())));
    out.receipts =
        for_peer(std::move(*receipts), peer, [](const auto& r) { return r.peer_address.view(); });
    auto deletes = load_pending_deletes(store);
    if (!deletes) return std::unexpected(detail::job_error(std::move(deletes.error())));
    out.deletes =
        for_peer(std::move(*deletes), peer, [](const auto& r) { return r.recipient.view(); });
    auto notices = list_archive_notices_out(store);
    if (!notices) return std::unexpected(detail::job_error(std::move(notices.error())));
    out.archive_notices =
        for_peer(std::move(*notices), peer, [](const auto& r) { return r.peer.view(); });
    auto intros = load_pending_introductions(store);
    if (!intros) return std::unexpected(detail::job_error(std::move(intros.error())));
    out.introductions =
        for_peer(std::move(*intros), peer, [](const auto& r) { return r.peer.view(); });
    out.fanout = peer_fanout_pending(state.outbox, peer);
    out.outbox = peer_outbox_work(state.outbox, peer);
    auto card = load_card_for_target(store, peer);
    if (!card) return std::unexpected(detail::job_error(std::move(card.error())));
    // Records only that a card is due; load_card_for_target_job fetches the card itself.
    out.card_due = card->has_value();
    return out;
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

// This and the next two functions are not coroutines: they hand back the awaitable of
// delete_row_job, whose frame then owns the context and row ID.
rt::awaitable<StoreJobResult<bool>> remove_pending_receipt_job(StoreJobContext ctx,
                                                               store::RowId row_id) {
  return delete_row_job(std::move(ctx), tables::kReceiptOut.name, row_id);
}
rt::awaitable<StoreJobResult<bool>> remove_pending_delete_job(StoreJobContext ctx,
                                                              store::RowId row_id) {
  return delete_row_job(std::move(ctx), tables::kDeleteOut.name, row_id);
}
rt::awaitable<StoreJobResult<bool>> remove_pending_introduction_job(StoreJobContext ctx,
                                                                    store::RowId row_id) {
  return delete_row_job(std::move(ctx), tables::kIntroOut.name, row_id);
}

rt::awaitable<StoreJobResult<std::optional<CardForTarget>>> load_card_for_target_job(
    StoreJobContext ctx, std::string target) {
  // The body owns the target text because load_card_for_target takes only a view, which has to
  // stay valid while the job runs.
  auto body = [target = std::move(target)](MailState&, store::Store& store, const StoreJobEnv&) {
    return job_result(load_card_for_target(store, target));
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

rt::awaitable<StoreJobResult<void>> finish_card_target_job(StoreJobContext ctx, store::RowId row_id,
                                                           bool done, proto::CardTarget target) {
  // The row ID, flag and target are all held by value, so the body does not depend on the caller's
  // objects while the job waits.
  auto body = [row_id, done, target = std::move(target)](MailState&, store::Store& store,
                                                         const StoreJobEnv&) {
    return job_result(finish_card_target(store, row_id, done, target));
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::mail
