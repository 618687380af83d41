#include "vantrel/mail/store/outbox_edits.hpp"

#include <limits>
#include <utility>

#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"

namespace vantrel::mail {

namespace {

// The recipient at position `i` with another state, written.
MailResult<void> write_state(OutboxMap& outbox, store::Store& store, const Id16& id,
                             std::uint32_t i, proto::RecipientStatus state) {
  OutboxEntry* entry = find_outbox_entry(outbox, id);
  if (entry == nullptr || i >= entry->recipients.size()) {
    return std::unexpected(MailStoreError::not_available());
  }
  proto::OutboxRecipient r = entry->recipients[i];
  r.status = std::move(state);
  return commit_outbox_recipient(outbox, store, id, r);
}

}  // namespace

MailResult<std::optional<std::pair<std::string, proto::RecipientStatus>>> outbox_mark_read(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, const proto::DeviceId& device,
    std::uint64_t at) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return std::nullopt;
  for (const proto::OutboxRecipient& r : entry->recipients) {
    if (r.delivered_to != device || !std::holds_alternative<proto::RecipientDelivered>(r.status)) {
      continue;
    }
    const std::uint32_t i = r.index;
    std::string address(r.address.view());
    if (auto w = write_state(outbox, store, message_id, i, proto::RecipientRead{at}); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return std::pair{std::move(address), proto::RecipientStatus{proto::RecipientRead{at}}};
  }
  return std::nullopt;
}

MailResult<bool> outbox_set_recipient_state(OutboxMap& outbox, store::Store& store,
                                            const Id16& message_id, std::uint32_t index,
                                            const proto::RecipientStatus& state) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr || index >= entry->recipients.size()) return false;
  const proto::RecipientStatus& old = entry->recipients[index].status;
  if (!unfinished_and_open(old) || old == state) return false;
  if (auto w = write_state(outbox, store, message_id, index, state); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return true;
}

MailResult<void> outbox_retry_recipient(OutboxMap& outbox, store::Store& store,
                                        const Id16& message_id, std::string_view address,
                                        std::uint64_t now, std::uint64_t window) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return std::unexpected(MailStoreError::not_available());
  const proto::OutboxRecipient* found = nullptr;
  for (const proto::OutboxRecipient& r : entry->recipients) {
    if (r.address.view() == address) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(MailStoreError::not_available());
  const std::uint32_t i = found->index;
  if (i >= entry->recipients.size() ||
      !std::holds_alternative<proto::RecipientExpired>(entry->recipients[i].status)) {
    return std::unexpected(MailStoreError::not_available());
  }
  proto::OutboxMessage record = entry->record;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  record.expires_at = now > kMax - window ? kMax : now + window;
  auto w = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    auto r = upsert_outbox_msg_row(txn, message_id, store::ItemId{record.item_id}, record);
    if (!r && r.error().kind != MailStoreError::Kind::Store) {
      return std::unexpected(MailStoreError::malformed("outbox"));
    }
    return r;
  });
  if (!w) return w;
  if (OutboxEntry* e = find_outbox_entry(outbox, message_id)) e->record = std::move(record);
  return write_state(outbox, store, message_id, i, proto::RecipientWaiting{});
}

MailResult<std::vector<ExpiredRecipients>> outbox_expire_due(OutboxMap& outbox, store::Store& store,
                                                             std::uint64_t now) {
  std::vector<std::pair<Id16, std::vector<std::uint32_t>>> to_expire;
  std::vector<std::pair<Id16, std::uint32_t>> to_complete;
  for (const auto& [id, entry] : outbox) {
    if (now < entry.record.expires_at) continue;
    std::vector<std::uint32_t> open;
    for (std::size_t i = 0; i < entry.recipients.size(); ++i) {
      if (unfinished_and_open(entry.recipients[i].status))
        open.push_back(static_cast<std::uint32_t>(i));
    }
    if (!open.empty()) to_expire.emplace_back(id, std::move(open));
    const std::size_t n = std::min(entry.recipients.size(), entry.reaches.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (recipient_finished(entry.recipients[i].status) && !entry.reaches[i].done) {
        to_complete.emplace_back(id, static_cast<std::uint32_t>(i));
      }
    }
  }
  for (const auto& [id, i] : to_complete) {
    if (auto r = outbox_apply_synced_progress(outbox, store, id, i); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  std::vector<ExpiredRecipients> out;
  for (const auto& [id, indexes] : to_expire) {
    ExpiredRecipients expired{id, {}};
    for (std::uint32_t i : indexes) {
      if (auto w = write_state(outbox, store, id, i, proto::RecipientExpired{}); !w) {
        return std::unexpected(std::move(w.error()));
      }
      expired.addresses.emplace_back(outbox.at(id).recipients[i].address.view());
    }
    out.push_back(std::move(expired));
  }
  return out;
}

}  // namespace vantrel::mail
