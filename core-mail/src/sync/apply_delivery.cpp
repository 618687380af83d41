/*
 * Brings synced delivery facts into the local mailbox and outbox: recipient statuses, the devices
 * a message has reached, and copies of messages sent elsewhere. Each function walks the same op
 * list, picks out its own change type and skips messages the sync state marks as deleted. The
 * first two change the outbox and report what changed through output parameters, while the last
 * only gathers decoded copies for its caller.
 */
#include "vantrel/mail/sync/apply_delivery.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "vantrel/mail/store/fanout_claims.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/sync/synced_items.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

// Status kinds by their place in `proto::RecipientStatus`.
constexpr std::size_t kStatusDelivered = 2;
constexpr std::size_t kStatusRead = 3;

std::optional<std::uint32_t> recipient_index(const OutboxEntry& entry, std::string_view address) {
  for (std::size_t i = 0; i < entry.recipients.size(); ++i) {
    if (entry.recipients[i].address.view() == address) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

}  // namespace

MailResult<void> apply_recipient_statuses(store::Store& store, Mailbox& mailbox, OutboxMap& outbox,
                                          const sync::SyncState& state,
                                          std::span<const sync::SyncOpRef> ops, std::uint64_t now,
                                          std::vector<SyncedStatusEvent>& events) {
  for (const sync::SyncOpRef& op : ops) {
    const auto* body = std::get_if<sync::change::RecipientStatus>(&op->change());
    if (body == nullptr || sync::sync_map_deleted(state, body->message_id)) continue;
    auto progress =
        apply_recipient_progress(store, mailbox, outbox, body->message_id, body->recipient.view(),
                                 body->device_id, body->at, now);
    // A failure ends the batch here; events already pushed for earlier ops stay in `events`.
    if (!progress) return std::unexpected(std::move(progress.error()));
    if (!*progress) continue;
    events.push_back(
        {body->message_id, std::move((*progress)->address), std::move((*progress)->status)});
  }
  return {};
}

void apply_reach_values(store::Store& store, OutboxMap& outbox, const sync::SyncState& state,
                        std::span<const sync::SyncOpRef> ops, ReachApplied& out) {
  for (const sync::SyncOpRef& op : ops) {
    const auto* body = std::get_if<sync::change::PathValue>(&op->change());
    if (body == nullptr) continue;
    const std::string_view key = body->key.view();
    const auto message_id = parse_fanout_key(key);
    if (!message_id || sync::sync_map_deleted(state, *message_id)) continue;
    const OutboxEntry* entry = find_outbox_entry(outbox, *message_id);
    // A removed value means the sending side has closed this recipient's reach record, so a
    // recipient already delivered or read can have its progress applied here too.
    if (!body->value) {
      if (entry == nullptr) continue;
      for (std::size_t i = 0; i < entry->recipients.size() && i < entry->reaches.size(); ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        // The recipient is found by rebuilding the key for each position and comparing: the key
        // for position 1 matches only on the second pass.
        if (fanout_key(*message_id, index) != key || entry->reaches[i].done) continue;
        const std::size_t kind = entry->recipients[i].status.index();
        if (kind != kStatusDelivered && kind != kStatusRead) continue;
        (void)outbox_apply_synced_progress(outbox, store, *message_id, index);
        // Applying progress may change or drop the entry, so the pointer is fetched again before
        // the loop condition reads it.
        entry = find_outbox_entry(outbox, *message_id);
        if (entry == nullptr) break;
      }
      continue;
    }
    const auto record = decode_reach_record(body->value->view());
    // The message id is held both in the key and in the record; a record that disagrees with its
    // key is ignored.
    if (!record || record->message_id != *message_id) continue;
    if (entry == nullptr || entry->reaches.empty()) {
      // There is nothing here to merge into, so the record is skipped and the caller learns of it
      // through this flag.
      out.reach_for_unknown_message = true;
      continue;
    }
    const auto index = recipient_index(*entry, record->address.view());
    if (!index) continue;
    auto merged =
        outbox_merge_reached_devices(outbox, store, *message_id, *index, record->devices.items());
    if (merged && *merged) {
      std::string address(record->address.view());
      // Each address is listed once, even when several ops or earlier calls with the same `out`
      // touched it.
      if (std::find(out.addresses.begin(), out.addresses.end(), address) == out.addresses.end()) {
        out.addresses.push_back(std::move(address));
      }
    }
  }
}

std::vector<SyncedSentCopy> collect_sent_copies(const Mailbox& mailbox, const OutboxMap& outbox,
                                                const sync::SyncState& state,
                                                std::span<const sync::SyncOpRef> ops) {
  std::vector<SyncedSentCopy> out;
  for (const sync::SyncOpRef& op : ops) {
    const auto* body = std::get_if<sync::change::SentCopy>(&op->change());
    if (body == nullptr) continue;
    const Id16& id = body->message_id;
    // A message already held in the mailbox or outbox needs no copy, so an op that arrives again
    // after its message was stored adds nothing.
    if (mailbox_find(mailbox, id) != nullptr || outbox.contains(id)) continue;
    if (sync::sync_map_deleted(state, id)) continue;
    auto copy = decode_sent_copy(body->value.view());
    if (!copy) continue;
    out.push_back({id, std::move(*copy)});
  }
  return out;
}

}  // namespace vantrel::mail
