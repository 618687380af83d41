/*
 * Works over the mailbox in two ways: it writes missing sent records from envelopes still in the
 * outbox, and it looks up a reply token for a conversation. Both go from an item through
 * mailbox.refs to its stored data and skip items they cannot use. The first stops on a store
 * error, while the second treats a record that fails to load as absent.
 */
#include "vantrel/mail/store/sent_records.hpp"

#include <algorithm>
#include <vector>

#include "vantrel/mail/store/adopt.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

store::StoreResult<std::size_t> restore_sent_records(store::Store& store, const OutboxMap& outbox,
                                                     const Mailbox& mailbox,
                                                     const OwnDeviceKeys& own,
                                                     std::string_view own_address,
                                                     std::uint64_t time) {
  std::size_t written = 0;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (item.origin != proto::MailOrigin::Sent) continue;
      auto existing = load_sent_record(store, id);
      if (!existing) return std::unexpected(std::move(existing.error()));
      // Existing records are left alone, so a repeated run adds just what is still lacking.
      if (existing->has_value() || !outbox.contains(id)) continue;
      const auto ref = mailbox.refs.find(id);
      if (ref == mailbox.refs.end()) continue;
      auto sealed = load_outbox_envelope(outbox, store, id);
      if (!sealed) {
        // A store error ends the run, but an envelope that fails for another reason costs only its
        // own item.
        if (sealed.error().kind == MailStoreError::Kind::Store) {
          return std::unexpected(std::move(sealed.error().store));
        }
        continue;
      }
      std::vector<proto::Id16> items;
      items.reserve(ref->second.attachments.size());
      for (const auto& a : ref->second.attachments) items.push_back(a.bytes);
      auto record = key_id_record(own, own_address, *sealed, items, time);
      if (!record) continue;
      auto stored = write_sent_record_txn(store, ref->second.item, *record);
      if (!stored) return std::unexpected(std::move(stored.error()));
      ++written;
    }
  }
  return written;
}

std::optional<proto::ReplyToken> find_reply_token(store::Store& store, const Mailbox& mailbox,
                                                  std::span<const proto::SponsorGrant> grants,
                                                  const proto::Id16& conversation_id,
                                                  std::uint64_t now) {
  // One grant that has not ended is enough, even if the same sponsor also has ended ones.
  const auto granted = [&](const proto::Digest32& sponsor) {
    return std::any_of(grants.begin(), grants.end(), [&](const proto::SponsorGrant& g) {
      return g.sponsor_id == sponsor &&
             proto::sponsor_grant_state(g, now) != proto::GrantState::Ended;
    });
  };
  std::vector<const proto::MailItem*> candidates;
  find_conversation_item(mailbox, conversation_id, [&candidates](const proto::MailItem& item) {
    if (item.origin == proto::MailOrigin::Received) candidates.push_back(&item);
    // Returning false keeps the search going, so the callback gathers the received items instead
    // of stopping at the first.
    return false;
  });
  // Newest first, with the larger id ahead on equal dates, so the order in which the mailbox was
  // walked does not affect the result.
  std::sort(candidates.begin(), candidates.end(),
            [](const proto::MailItem* a, const proto::MailItem* b) {
              if (a->date != b->date) return a->date > b->date;
              return a->id > b->id;
            });
  for (const proto::MailItem* item : candidates) {
    const auto ref = mailbox.refs.find(item->id);
    if (ref == mailbox.refs.end() || !ref->second.content_id) continue;
    auto record = load_inbox_record(store, *ref->second.content_id);
    if (!record || !record->has_value()) continue;
    const auto& token = (*record)->content.options.reply_token;
    // The expiry must lie after now: a token with expires_at 100 is usable at 99 and not at 100,
    // the same edge arrival_gate applies.
    if (token && token->conversation_id == conversation_id && token->expires_at > now &&
        granted(token->sponsor_id)) {
      return *token;
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::mail
