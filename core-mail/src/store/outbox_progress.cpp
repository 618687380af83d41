#include "vantrel/mail/store/outbox_progress.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_envelope.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

namespace {

using DeviceList = proto::BoundedList<Id16, proto::kOutboxMaxDevices>;
using CopyList = proto::BoundedList<proto::DeviceCopy, proto::kOutboxMaxDevices>;

// A store failure unchanged; anything else (the record did not encode) as Malformed `word`.
MailStoreError written_as(MailStoreError e, std::string_view word) {
  if (e.kind == MailStoreError::Kind::Store) return e;
  return MailStoreError::malformed(word);
}

bool contains(std::span<const proto::DeviceId> devices, const proto::DeviceId& d) {
  return std::find(devices.begin(), devices.end(), d) != devices.end();
}

// One transaction writing the reach row; the map takes it after COMMIT.
MailResult<void> write_reach(OutboxMap& outbox, store::Store& store, const Id16& id,
                             std::uint32_t index, const proto::OutboxReach& reach) {
  OutboxEntry* entry = find_outbox_entry(outbox, id);
  if (entry == nullptr) return std::unexpected(MailStoreError::not_available());
  const store::ItemId item{entry->record.item_id};
  auto r = mail_store_transaction(store, [&](store::StoreTxn& txn) {
    return upsert_outbox_reach_row(txn, recipient_row_id(id, index), item, reach);
  });
  if (!r) return std::unexpected(written_as(std::move(r.error()), tables::kOutboxReach.word));
  entry = find_outbox_entry(outbox, id);
  if (entry != nullptr && index < entry->reaches.size()) entry->reaches[index] = reach;
  return {};
}

proto::OutboxRecipient without_copies(proto::OutboxRecipient r,
                                      std::span<const proto::DeviceId> devices) {
  std::vector<proto::DeviceCopy> kept;
  for (const proto::DeviceCopy& c : r.devices) {
    if (!contains(devices, c.device_id)) kept.push_back(c);
  }
  r.devices = *CopyList::from(std::move(kept));  // never longer than before
  return r;
}

bool has_copy_for(const proto::OutboxRecipient& r, const proto::DeviceId& d) {
  return std::any_of(r.devices.begin(), r.devices.end(),
                     [&](const proto::DeviceCopy& c) { return c.device_id == d; });
}

// Sets the reach's done flag, writing only when it was clear.
MailResult<void> complete_reach(OutboxMap& outbox, store::Store& store, const Id16& id,
                                std::uint32_t index) {
  OutboxEntry* entry = find_outbox_entry(outbox, id);
  if (entry == nullptr || index >= entry->reaches.size()) {
    return std::unexpected(MailStoreError::not_available());
  }
  if (entry->reaches[index].done) return {};
  proto::OutboxReach reach = entry->reaches[index];
  reach.done = true;
  return write_reach(outbox, store, id, index, reach);
}

}  // namespace

MailResult<void> commit_outbox_recipient(OutboxMap& outbox, store::Store& store,
                                         const Id16& message_id,
                                         const proto::OutboxRecipient& recipient) {
  auto r = mail_store_transaction(store, [&](store::StoreTxn& txn) {
    return write_outbox_recipient(outbox, txn, message_id, recipient);
  });
  if (!r) return std::unexpected(outbox_record_error(std::move(r.error())));
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry != nullptr && recipient.index < entry->recipients.size()) {
    entry->recipients[recipient.index] = recipient;
  }
  return {};
}

MailResult<void> outbox_wipe_finished_content(OutboxMap& outbox, store::Store& store,
                                              const Id16& message_id) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return {};
  const bool finished =
      std::all_of(entry->recipients.begin(), entry->recipients.end(),
                  [](const proto::OutboxRecipient& r) { return recipient_finished(r.status); }) &&
      std::all_of(entry->reaches.begin(), entry->reaches.end(),
                  [](const proto::OutboxReach& r) { return r.done; });
  if (!finished || !entry->record.content_key) return {};
  proto::OutboxMessage record = entry->record;
  record.envelope_blob.reset();
  record.content_key.reset();
  auto r = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    if (auto d = delete_outbox_envelope(txn, entry->record); !d) return d;
    auto w = upsert_outbox_msg_row(txn, message_id, store::ItemId{record.item_id}, record);
    if (!w) return std::unexpected(written_as(std::move(w.error()), "outbox"));
    return {};
  });
  if (!r) return r;
  if (OutboxEntry* e = find_outbox_entry(outbox, message_id)) e->record = std::move(record);
  return {};
}

namespace {

// One device's delivery to a recipient; with `settle_over`, a recipient at `peer` whose reach
// then lists every one of those devices has its reach completed in the same writes (each row
// written once), as `outbox_apply_synced_progress` would after it.
MailResult<std::optional<proto::RecipientStatus>> record_device_delivery(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& from_device, std::uint64_t time, std::string_view peer,
    const std::span<const proto::DeviceId>* settle_over) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr || index >= entry->recipients.size()) {
    return std::unexpected(MailStoreError::not_available());
  }
  const proto::OutboxRecipient old = entry->recipients[index];
  const bool finished = recipient_finished(old.status);
  const bool cancelled = std::holds_alternative<proto::RecipientCancelled>(old.status);

  bool settled = false;
  if (!cancelled) {
    if (index >= entry->reaches.size()) return std::unexpected(MailStoreError::not_available());
    const proto::OutboxReach& reach = entry->reaches[index];
    proto::OutboxReach grown = reach;
    const bool listed =
        std::find(reach.devices.begin(), reach.devices.end(), from_device) != reach.devices.end();
    // A full list keeps its sixteen devices: the seventeenth is not added.
    if (!listed && reach.devices.size() < proto::kOutboxMaxDevices) {
      std::vector<Id16> devices = reach.devices.items();
      devices.push_back(from_device);
      grown.devices = *DeviceList::from(std::move(devices));
    }
    // Not cancelled, so delivered or read after this call: fanout-open while the content is
    // held and the reach is not done.
    if (settle_over != nullptr && !grown.done && entry->record.content_key &&
        old.address.view() == peer) {
      const std::span<const proto::DeviceId> reached = grown.devices.items();
      settled = std::all_of(settle_over->begin(), settle_over->end(),
                            [&](const proto::DeviceId& d) { return contains(reached, d); });
      grown.done = settled;
    }
    if (grown != reach) {
      if (auto r = write_reach(outbox, store, message_id, index, grown); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }

  const std::array<proto::DeviceId, 1> device{from_device};
  proto::OutboxRecipient next = without_copies(old, device);
  if (settled) next.devices = CopyList{};
  if (!finished) {
    next.status = proto::RecipientDelivered{time};
    next.delivered_to = from_device;
  }
  if (next != old) {
    if (auto r = commit_outbox_recipient(outbox, store, message_id, next); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (finished && !settled) return std::nullopt;
  if (auto r = outbox_wipe_finished_content(outbox, store, message_id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (finished) return std::nullopt;
  return proto::RecipientStatus{proto::RecipientDelivered{time}};
}

}  // namespace

MailResult<std::optional<proto::RecipientStatus>> outbox_record_device_delivery(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& from_device, std::uint64_t time) {
  return record_device_delivery(outbox, store, message_id, index, from_device, time, {}, nullptr);
}

MailResult<std::optional<proto::RecipientStatus>> outbox_record_device_receipt(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& from_device, std::uint64_t time, std::string_view peer,
    std::span<const proto::DeviceId> confirmed) {
  return record_device_delivery(outbox, store, message_id, index, from_device, time, peer,
                                &confirmed);
}

MailResult<bool> outbox_record_sending(OutboxMap& outbox, store::Store& store,
                                       const Id16& message_id, std::string_view address,
                                       std::uint8_t percent) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return std::unexpected(MailStoreError::not_available());
  std::vector<proto::OutboxRecipient> changed;
  const proto::RecipientStatus sending = proto::RecipientDelivering{percent};
  for (const proto::OutboxRecipient& r : entry->recipients) {
    if (r.address.view() != address || r.status == sending) continue;
    if (std::holds_alternative<proto::RecipientWaiting>(r.status) ||
        std::holds_alternative<proto::RecipientDelivering>(r.status)) {
      proto::OutboxRecipient next = r;
      next.status = sending;
      changed.push_back(std::move(next));
    }
  }
  for (const proto::OutboxRecipient& r : changed) {
    if (auto w = commit_outbox_recipient(outbox, store, message_id, r); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  return !changed.empty();
}

MailResult<std::vector<std::string>> outbox_record_progress(
    OutboxMap& outbox, store::Store& store, const Id16& message_id,
    std::optional<std::string_view> address) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return std::unexpected(MailStoreError::not_available());
  std::vector<std::uint32_t> selected;
  bool any_with_address = false;
  for (const proto::OutboxRecipient& r : entry->recipients) {
    const bool matches = !address || r.address.view() == *address;
    any_with_address = any_with_address || matches;
    if (matches && !recipient_finished(r.status)) selected.push_back(r.index);
  }
  if (address && selected.empty() && !any_with_address) {
    return std::unexpected(MailStoreError::not_available());
  }
  std::vector<std::string> cancelled;
  for (std::uint32_t index : selected) {
    entry = find_outbox_entry(outbox, message_id);
    if (entry == nullptr || index >= entry->recipients.size()) {
      return std::unexpected(MailStoreError::not_available());
    }
    proto::OutboxRecipient r = entry->recipients[index];
    r.status = proto::RecipientCancelled{};
    r.devices = CopyList{};
    if (auto w = commit_outbox_recipient(outbox, store, message_id, r); !w) {
      return std::unexpected(std::move(w.error()));
    }
    if (auto c = complete_reach(outbox, store, message_id, index); !c) {
      return std::unexpected(std::move(c.error()));
    }
    cancelled.emplace_back(r.address.view());
  }
  if (auto w = outbox_wipe_finished_content(outbox, store, message_id); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return cancelled;
}

MailResult<void> outbox_apply_synced_progress(OutboxMap& outbox, store::Store& store,
                                              const Id16& message_id, std::uint32_t index) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr || index >= entry->recipients.size()) {
    return std::unexpected(MailStoreError::not_available());
  }
  if (auto c = complete_reach(outbox, store, message_id, index); !c) return c;
  entry = find_outbox_entry(outbox, message_id);
  if (entry != nullptr && index < entry->recipients.size() &&
      !entry->recipients[index].devices.empty()) {
    proto::OutboxRecipient r = entry->recipients[index];
    r.devices = CopyList{};
    if (auto w = commit_outbox_recipient(outbox, store, message_id, r); !w) return w;
  }
  return outbox_wipe_finished_content(outbox, store, message_id);
}

MailResult<proto::OutboxRecipient> outbox_drop_device_copies(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, std::uint32_t index,
    std::span<const proto::DeviceId> devices) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr || index >= entry->recipients.size()) {
    return std::unexpected(MailStoreError::not_available());
  }
  proto::OutboxRecipient r = without_copies(entry->recipients[index], devices);
  if (auto w = commit_outbox_recipient(outbox, store, message_id, r); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return r;
}

MailResult<bool> outbox_merge_reached_devices(OutboxMap& outbox, store::Store& store,
                                              const Id16& message_id, std::uint32_t index,
                                              std::span<const proto::DeviceId> devices) {
  OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr || index >= entry->recipients.size() ||
      std::holds_alternative<proto::RecipientCancelled>(entry->recipients[index].status)) {
    return false;
  }
  std::vector<Id16> listed;
  if (index < entry->reaches.size()) listed = entry->reaches[index].devices.items();
  std::vector<proto::DeviceId> fresh;
  for (const proto::DeviceId& d : devices) {
    if (!contains(listed, d)) fresh.push_back(d);
  }
  if (fresh.empty()) return false;
  if (index >= entry->reaches.size()) return std::unexpected(MailStoreError::not_available());
  if (entry->reaches[index].done) return false;

  std::vector<Id16> merged = listed;
  for (const proto::DeviceId& d : fresh) {
    if (merged.size() == proto::kOutboxMaxDevices) break;
    merged.push_back(d);
  }
  if (merged != listed) {
    proto::OutboxReach reach = entry->reaches[index];
    reach.devices = *DeviceList::from(std::move(merged));
    if (auto w = write_reach(outbox, store, message_id, index, reach); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  entry = find_outbox_entry(outbox, message_id);
  if (entry != nullptr && index < entry->recipients.size()) {
    const proto::OutboxRecipient& r = entry->recipients[index];
    const bool copies = std::any_of(fresh.begin(), fresh.end(),
                                    [&](const proto::DeviceId& d) { return has_copy_for(r, d); });
    if (copies) {
      if (auto d = outbox_drop_device_copies(outbox, store, message_id, index, fresh); !d) {
        return std::unexpected(std::move(d.error()));
      }
    }
  }
  return true;
}

MailResult<void> peer_reach_complete(OutboxMap& outbox, store::Store& store, std::string_view peer,
                                     std::span<const proto::DeviceId> devices) {
  // Only the recipients every device reached are picked: nothing of the others is copied.
  std::vector<QueuedPick<std::pair<Id16, std::uint32_t>>> picks;
  for_each_peer_fanout(outbox, peer, [&](const OutboxEntry& entry, std::size_t i) {
    const std::span<const proto::DeviceId> reached = entry.reaches[i].devices.items();
    const bool all = std::all_of(devices.begin(), devices.end(),
                                 [&](const proto::DeviceId& d) { return contains(reached, d); });
    const Id16& id = entry.record.message_id;
    if (all) picks.push_back({entry.record.queued_at, id, {id, entry.recipients[i].index}});
  });
  for (const auto& [message_id, index] : in_queue_order(std::move(picks))) {
    if (auto r = outbox_apply_synced_progress(outbox, store, message_id, index); !r) return r;
  }
  return {};
}

void file_out_of_outbox(Mailbox& mailbox, const Id16& message_id) {
  (void)file_sent_message(mailbox, message_id);
}

MailResult<MailboxCommitResult> commit_outbox_filing(Mailbox& mailbox, store::Store& store,
                                                     const Id16& message_id,
                                                     std::uint64_t now_secs) {
  return commit_retention_change(mailbox, store, now_secs,
                                 [&](Mailbox& m) { file_out_of_outbox(m, message_id); });
}

MailResult<std::optional<std::pair<std::string, proto::RecipientStatus>>> mailbox_node_store(
    store::Store& store, Mailbox& mailbox, OutboxMap& outbox, const Id16& message_id,
    std::string_view address, const proto::DeviceId& device, std::uint64_t time,
    std::uint64_t engine_time) {
  const OutboxEntry* entry = find_outbox_entry(outbox, message_id);
  if (entry == nullptr) return std::nullopt;
  auto recipient = std::find_if(entry->recipients.begin(), entry->recipients.end(),
                                [&](const auto& r) { return r.address.view() == address; });
  if (recipient == entry->recipients.end()) return std::nullopt;
  const std::string found(recipient->address.view());
  const auto index = static_cast<std::uint32_t>(recipient - entry->recipients.begin());
  auto delivered = outbox_record_device_delivery(outbox, store, message_id, index, device, time);
  if (!delivered || !delivered->has_value()) return std::nullopt;
  if (auto f = commit_outbox_filing(mailbox, store, message_id, engine_time); !f) {
    return std::unexpected(std::move(f.error()));
  }
  return std::pair{found, std::move(**delivered)};
}

}  // namespace vantrel::mail
