/*
 * Gathers the addresses of peers that outgoing mail still concerns, and deletes queued contact
 * frames for one address. The two outbox collectors read the in-memory outbox and add to a set the
 * caller owns. The jobs are closures that run later with the mail state and the store: one joins
 * both collectors with rows loaded from the store, another uses the recipient statuses alone.
 * Failures from the mail store layer are turned into DeliveryError values on the way out.
 */
#include "vantrel/api/session/outgoing_work.hpp"

#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::api {

namespace {

template <class T>
std::expected<T, mail::DeliveryError> outgoing_failure(mail::MailStoreError e) {
  // A plain store failure is unwrapped, so callers see it as a storage error; the other kinds keep
  // the whole mail error.
  if (e.kind == mail::MailStoreError::Kind::Store) {
    return std::unexpected(mail::DeliveryError::storage(std::move(e.store)));
  }
  return std::unexpected(mail::DeliveryError::mail(std::move(e)));
}

std::size_t status_byte(const proto::OutboxRecipient& r) { return r.status.index(); }

}  // namespace

void outbox_pending_addresses(const mail::OutboxMap& outbox, PeerSet& out) {
  for (const auto& [id, entry] : outbox) {
    for (const auto& r : entry.recipients) {
      // The status is judged by its alternative's position, so indexes 0 and 1 count as pending
      // and 2 upwards do not. Reordering the alternatives would change who is collected.
      if (status_byte(r) <= 1) out.emplace(r.address.view());
    }
  }
}

void outbox_reach_addresses(const mail::OutboxMap& outbox, PeerSet& out) {
  for (const auto& [id, entry] : outbox) {
    // Recipients and reaches are paired by index. With 3 recipients and 2 reaches only indexes 0
    // and 1 are looked at, which keeps both accesses in range.
    const std::size_t n = std::min(entry.recipients.size(), entry.reaches.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (mail::fanout_open(entry, i)) out.emplace(entry.recipients[i].address.view());
    }
  }
}

mail::StoreJobBody<PeerSet> pending_peers_job() {
  return [](mail::MailState& state, store::Store& store,
            const mail::StoreJobEnv&) -> std::expected<PeerSet, mail::DeliveryError> {
    PeerSet out;
    outbox_pending_addresses(state.outbox, out);
    outbox_reach_addresses(state.outbox, out);
    auto receipts = mail::load_pending_receipts(store);
    // Any failed load ends the job with an error and discards the addresses gathered so far, so a
    // caller never takes a partial set for a full one.
    if (!receipts) return outgoing_failure<PeerSet>(std::move(receipts.error()));
    for (const auto& [id, r] : *receipts) out.emplace(r.peer_address.view());
    auto deletes = mail::load_pending_deletes(store);
    if (!deletes) return outgoing_failure<PeerSet>(std::move(deletes.error()));
    for (const auto& [id, d] : *deletes) out.emplace(d.recipient.view());
    auto notices = mail::list_archive_notices_out(store);
    if (!notices) return outgoing_failure<PeerSet>(std::move(notices.error()));
    for (const auto& [id, n] : *notices) out.emplace(n.peer.view());
    auto intros = mail::load_pending_introductions(store);
    if (!intros) return outgoing_failure<PeerSet>(std::move(intros.error()));
    for (const auto& [id, i] : *intros) out.emplace(i.peer.view());
    auto cards = mail::load_card_targets(store);
    if (!cards) return outgoing_failure<PeerSet>(std::move(cards.error()));
    for (const auto& [id, t] : cards->targets) out.emplace(t.address.view());
    return out;
  };
}

mail::StoreJobBody<PeerSet> outbox_peers_job() {
  return [](mail::MailState& state, store::Store&,
            const mail::StoreJobEnv&) -> std::expected<PeerSet, mail::DeliveryError> {
    PeerSet out;
    outbox_pending_addresses(state.outbox, out);
    return out;
  };
}

mail::StoreJobBody<std::vector<store::RowId>> drop_contact_frames_job(std::string address) {
  return [address = std::move(address)](mail::MailState&, store::Store& store,
                                        const mail::StoreJobEnv&)
             -> std::expected<std::vector<store::RowId>, mail::DeliveryError> {
    auto frames = mail::load_pending_contact_frames(store);
    if (!frames) return outgoing_failure<std::vector<store::RowId>>(std::move(frames.error()));
    std::vector<store::RowId> dropped;
    for (const auto& [id, f] : *frames) {
      // Frames without a user id are skipped first, so an empty address matches nothing.
      if (f.user_id.view().empty() || f.user_id.view() != address) continue;
      auto d = store::store_delete_row(store, mail::tables::kContactOut.name, id);
      if (!d) return std::unexpected(mail::DeliveryError::storage(std::move(d.error())));
      dropped.push_back(id);
    }
    return dropped;
  };
}

}  // namespace vantrel::api
