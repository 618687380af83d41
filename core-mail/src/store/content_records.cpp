/*
 * Stores, loads and checks message records, the content behind the mailbox's items, and plans
 * which of them still have to be fetched. Received content is kept in the inbox table and found
 * through the ref's content id; sent content is kept in its own table under the message id.
 * Attachments have store items whose ids stand both in the record and in the message's ref, and
 * the two must agree in number. The functions that work on a transaction write record and ref
 * together and return the new ref; their callers put it in the mailbox after the commit, so memory
 * does not run ahead of the store.
 */
#include "vantrel/mail/store/content_records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/base/statement_time.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::mail {

namespace {

using store::StoreError;
using store::StoreResult;

// The size of one attachment chunk; the last chunk of an attachment may be shorter.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMaxAttachmentBytes = 2147483648;   // 2 GiB
constexpr std::uint64_t kMaxAttachmentsTotal = 4294967296;  // 4 GiB

// Used for inbox and sent records alike, so a failed encoding is reported with the inbox table's
// word in both cases.
StoreResult<proto::Bytes> encode_record(const proto::MessageRecord& record) {
  auto bytes = proto::encode_versioned(record);
  if (!bytes) return std::unexpected(StoreError::malformed(tables::kInbox.written_word()));
  return std::move(*bytes);
}

StoreResult<proto::MessageRecord> decode_record(proto::ByteView payload, const MailTable& table) {
  auto record = proto::decode_versioned<proto::MessageRecord>(payload);
  if (!record) return std::unexpected(StoreError::malformed(table.word));
  return std::move(*record);
}

// Keeps three outcomes apart: an error when the read or the decoding fails, an empty optional when
// there is no row, and the record otherwise.
StoreResult<std::optional<proto::MessageRecord>> load_record(store::Store& store,
                                                             const MailTable& table,
                                                             const Id16& row_id) {
  auto row = store::store_get_row(store, table.name, row_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) return std::nullopt;
  auto record = decode_record((*row)->payload, table);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(*record);
}

// Reduces a mail error to the store error it carries, so that mail-level writes can be used inside
// store transactions.
StoreResult<void> from_mail(MailResult<void> r) {
  if (!r) return std::unexpected(std::move(r.error().store));
  return {};
}

// New items for every attachment of the record's content, their ids written into it, and the
// content-complete flag true exactly when there are none. More than 100 is TooLarge
// "attachments" once the items exist, so the rollback forgets them.
StoreResult<std::vector<store::ItemId>> new_attachment_items(store::StoreTxn& txn,
                                                             proto::MessageRecord& record) {
  std::vector<store::ItemId> items;
  std::vector<Id16> ids;
  items.reserve(record.content.attachments.size());
  for (std::size_t i = 0; i < record.content.attachments.size(); ++i) {
    auto item = store::txn_create_item(txn);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(*item);
    ids.push_back(item->bytes);
  }
  auto list = proto::MailIdList::from(std::move(ids));
  if (!list) return std::unexpected(StoreError::too_large("attachments"));
  record.attachment_items = std::move(*list);
  record.content_complete = items.empty();
  return items;
}

// Whether the record's attachment items are in step with its attachments and with the
// `ref_attachments` items its ref holds.
bool consistent(const proto::MessageRecord& record, std::size_t ref_attachments) noexcept {
  const std::size_t n = record.content.attachments.size();
  return record.attachment_items.size() == n && ref_attachments == n;
}

// Whether a record is stored for the message, and which: the lookup the fetch jobs share.
StoreResult<std::optional<proto::MessageRecord>> lookup_record(const Mailbox& mailbox,
                                                               store::Store& store,
                                                               const proto::MailItem& item) {
  auto ref = mailbox.refs.find(item.id);
  if (ref == mailbox.refs.end()) return std::nullopt;
  if (ref->second.content_id) return load_inbox_record(store, *ref->second.content_id);
  if (item.origin == proto::MailOrigin::Sent) return load_sent_record(store, item.id);
  return std::nullopt;
}

bool repeats_a_digest(const std::vector<proto::Digest32>& digests) {
  // Sorts a copy, because the order of the chunks has to stay as given. Sorting brings equal
  // digests next to each other, so one pass finds a repeat without comparing every pair.
  std::vector<proto::Digest32> sorted = digests;
  const auto less = [](const proto::Digest32& a, const proto::Digest32& b) {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  };
  std::sort(sorted.begin(), sorted.end(), less);
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Visits received and sent items and passes over other origins and empty shards. The first error
// from `f` ends the walk and is returned; a plain `return {}` in a callback therefore means "go on
// with the next message".
template <class F>
StoreResult<void> for_each_message(const Mailbox& mailbox, F&& f) {
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (item.origin != proto::MailOrigin::Received && item.origin != proto::MailOrigin::Sent) {
        continue;
      }
      if (auto r = f(item); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Depends on the sender device and the message id. Changing either field of a loaded record would
// make an update aim at another row.
store::RowId inbox_row_id(const proto::MessageRecord& record) noexcept {
  return content_row_id(record.sender_device, record.message_id);
}

StoreResult<void> insert_inbox_record(store::StoreTxn& txn, const store::ItemId& item,
                                      const proto::MessageRecord& record) {
  auto bytes = encode_record(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Wipes the encoded plaintext on every way out, a failed insert included.
  const proto::WipeOnExit wipe{*bytes};
  return store::txn_insert_row(txn, tables::kInbox.name, inbox_row_id(record), item, *bytes);
}

// Creates the record's item and the attachment items and then writes the row. `record` is changed:
// it comes back with the new item ids and the completeness flag that were stored.
StoreResult<ReceivedItems> store_received_record(store::StoreTxn& txn,
                                                 proto::MessageRecord& record) {
  ReceivedItems items;
  auto item = store::txn_create_item(txn);
  if (!item) return std::unexpected(std::move(item.error()));
  items.item = *item;
  // Has to come before the insert, because the attachment ids are part of the bytes that the
  // insert encodes.
  auto attachments = new_attachment_items(txn, record);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  items.attachments = std::move(*attachments);
  if (auto r = insert_inbox_record(txn, items.item, record); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return items;
}

StoreResult<store::ItemId> insert_inbox_message(store::StoreTxn& txn,
                                                proto::MessageRecord& record) {
  auto items = store_received_record(txn, record);
  if (!items) return std::unexpected(std::move(items.error()));
  // The attachment items are not returned, but the caller still has their ids in
  // `record.attachment_items`.
  return items->item;
}

// Updates the row under the id derived from the record and never inserts one, so the record must
// have been stored before.
StoreResult<void> txn_update_inbox_record(store::StoreTxn& txn,
                                          const proto::MessageRecord& record) {
  auto bytes = encode_record(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const proto::WipeOnExit wipe{*bytes};
  return store::txn_update_row(txn, tables::kInbox.name, inbox_row_id(record), *bytes);
}

StoreResult<void> put_inbox_record(store::Store& store, const proto::MessageRecord& record) {
  return store::store_transaction(
      store, [&](store::StoreTxn& txn) { return txn_update_inbox_record(txn, record); });
}

// Serves the first write and later ones alike, as sent content may or may not have a row yet.
// `item` is the message's own item, not a new one.
StoreResult<void> upsert_sent_record(store::StoreTxn& txn, const store::ItemId& item,
                                     const proto::MessageRecord& record) {
  auto bytes = encode_record(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const proto::WipeOnExit wipe{*bytes};
  return store::upsert_row(txn, tables::kSentContent.name, record.message_id, item, *bytes);
}

StoreResult<void> write_sent_record_txn(store::Store& store, const store::ItemId& item,
                                        const proto::MessageRecord& record) {
  return store::store_transaction(
      store, [&](store::StoreTxn& txn) { return upsert_sent_record(txn, item, record); });
}

StoreResult<std::optional<proto::MessageRecord>> load_inbox_record(store::Store& store,
                                                                   const Id16& content_id) {
  return load_record(store, tables::kInbox, content_id);
}

// Besides the record, gives the item that its row belongs to, for callers that go on to change or
// delete it in the same transaction.
StoreResult<std::optional<OwnedMessageRecord>> txn_load_inbox_record(store::StoreTxn& txn,
                                                                     const Id16& content_id) {
  auto row = store::txn_get_row(txn, tables::kInbox.name, content_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) return std::nullopt;
  auto record = decode_record((*row)->payload, tables::kInbox);
  if (!record) return std::unexpected(std::move(record.error()));
  return OwnedMessageRecord{(*row)->item, std::move(*record)};
}

StoreResult<std::optional<proto::MessageRecord>> load_sent_record(store::Store& store,
                                                                  const Id16& message_id) {
  return load_record(store, tables::kSentContent, message_id);
}

// Judges a list without touching the store. Problems of a single attachment are found in list
// order and before the sum, so a bad chunk count in the last attachment is reported even when the
// total is too large as well.
std::expected<void, AttachmentListError> check_attachment_list(
    std::span<const proto::AttachmentRef> attachments) {
  if (attachments.size() > proto::kMessageMaxAttachments) {
    return std::unexpected(AttachmentListError::TooManyAttachments);
  }
  std::uint64_t total = 0;
  for (const proto::AttachmentRef& a : attachments) {
    // Must precede the rounding below: with the size bounded here, `a.size + kMiB - 1` cannot
    // overflow.
    if (a.size > kMaxAttachmentBytes) {
      return std::unexpected(AttachmentListError::AttachmentsTooLarge);
    }
    // Rounds up to whole chunks. 1048576 bytes need 1 chunk, 1048577 bytes need 2, and an empty
    // attachment needs 0. More chunks than that are refused just as fewer are.
    if (a.chunks.size() != (a.size + kMiB - 1) / kMiB) {
      return std::unexpected(AttachmentListError::AttachmentsInvalid);
    }
    if (repeats_a_digest(a.chunks.items())) {
      return std::unexpected(AttachmentListError::AttachmentsInvalid);
    }
    // Tests the sum before it is made, so `total` cannot wrap round to a small value that would
    // pass the limit after the loop.
    if (total > std::numeric_limits<std::uint64_t>::max() - a.size) {
      return std::unexpected(AttachmentListError::AttachmentsTooLarge);
    }
    total += a.size;
  }
  // The limit itself is allowed: two attachments of 2 GiB each make exactly 4294967296 and pass;
  // one more byte does not.
  if (total > kMaxAttachmentsTotal) {
    return std::unexpected(AttachmentListError::AttachmentsTooLarge);
  }
  return {};
}

// An empty result covers several cases: no ref, no row, or a message without a content id that was
// not sent from here. A content id decides first, whatever the item's origin.
StoreResult<std::optional<proto::MessageRecord>> load_message_record(const Mailbox& mailbox,
                                                                     store::Store& store,
                                                                     const Id16& message_id) {
  auto ref = mailbox.refs.find(message_id);
  if (ref == mailbox.refs.end()) return std::nullopt;
  if (ref->second.content_id) return load_inbox_record(store, *ref->second.content_id);
  const proto::MailItem* item = mailbox_find(mailbox, message_id);
  if (item != nullptr && item->origin == proto::MailOrigin::Sent) {
    return load_sent_record(store, message_id);
  }
  return std::nullopt;
}

// Gives every attachment a new item, including those that had one, and so resets the completeness
// flag of a record with attachments. Record and item row are written in one transaction, which
// keeps their counts equal. The mailbox is not changed; the caller does that with the returned
// ref.
StoreResult<MailStoreRef> restore_attachment_items_txn(store::StoreTxn& txn,
                                                       const proto::MailItem& item,
                                                       const MailStoreRef& ref,
                                                       proto::MessageRecord& record) {
  auto items = new_attachment_items(txn, record);
  if (!items) return std::unexpected(std::move(items.error()));
  // The content id tells which table holds the record: inbox rows are updated in place, sent ones
  // are upserted under the ref's item.
  auto written = ref.content_id ? txn_update_inbox_record(txn, record)
                                : upsert_sent_record(txn, ref.item, record);
  if (!written) return std::unexpected(std::move(written.error()));
  MailStoreRef new_ref = ref;
  new_ref.attachments = std::move(*items);
  if (auto r = from_mail(write_mail_item_row(txn, item, new_ref)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return new_ref;
}

// The first write of a message's content. The row goes under the item the ref already has, and
// only the attachments get new ones. As with the restore, `record` is changed and the mailbox is
// not.
StoreResult<MailStoreRef> store_content_txn(store::StoreTxn& txn, const proto::MailItem& item,
                                            const MailStoreRef& ref, proto::MessageRecord& record) {
  const bool received = item.origin == proto::MailOrigin::Received;
  auto items = new_attachment_items(txn, record);
  if (!items) return std::unexpected(std::move(items.error()));
  auto written = received ? insert_inbox_record(txn, ref.item, record)
                          : upsert_sent_record(txn, ref.item, record);
  if (!written) return std::unexpected(std::move(written.error()));
  MailStoreRef new_ref = ref;
  new_ref.attachments = std::move(*items);
  // The content id is what later lookups use to find an inbox row. Sent messages get none, because
  // their row is found by message id.
  if (received) {
    new_ref.delete_key = item.sender;
    new_ref.content_id = inbox_row_id(record);
  }
  if (auto r = from_mail(write_mail_item_row(txn, item, new_ref)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return new_ref;
}

StoreResult<std::optional<proto::MessageRecord>> load_message_with_attachments(
    Mailbox& mailbox, store::Store& store, const Id16& message_id) {
  auto found = mailbox.refs.find(message_id);
  if (found == mailbox.refs.end()) return std::nullopt;
  // A copy, since the transaction works from the old ref and the map's entry is replaced
  // afterwards.
  const MailStoreRef ref = found->second;
  // The loaded value is answered itself: each move of a record copies its inline signature.
  auto loaded = load_message_record(mailbox, store, message_id);
  if (!loaded || !loaded->has_value()) return loaded;
  proto::MessageRecord& record = **loaded;
  // The usual way out, with no write. Only a record out of step with its ref goes on to the
  // repair.
  if (consistent(record, ref.attachments.size())) return loaded;
  const proto::MailItem* found_item = mailbox_find(mailbox, message_id);
  if (found_item == nullptr) return std::nullopt;
  const proto::MailItem item = *found_item;

  // `record` refers into `loaded`, so the ids written in the transaction are also in the answer
  // returned below.
  auto new_ref = store::store_transaction(store, [&](store::StoreTxn& txn) {
    return restore_attachment_items_txn(txn, item, ref, record);
  });
  if (!new_ref) return std::unexpected(std::move(new_ref.error()));
  // After the commit only; a failed transaction returns earlier and leaves the old ref in place.
  mailbox.refs.insert_or_assign(message_id, std::move(*new_ref));
  return loaded;
}

// Answers match `message_ids` by position but may stop short of its end, so the caller has to look
// at the length and ask again for the rest. Rows are located, not opened; `open_located_record`
// does that later without the mailbox or the store.
std::vector<StoreResult<std::optional<LocatedRecord>>> locate_inbox_records(
    const Mailbox& mailbox, store::Store& store, std::span<const Id16> message_ids,
    std::size_t max_bytes) {
  std::vector<StoreResult<std::optional<LocatedRecord>>> out;
  out.reserve(message_ids.size());
  std::size_t bytes = 0;
  for (const Id16& id : message_ids) {
    // The limit is tested before each message, not after, so the last row may go past it. With a
    // limit of 100 and rows of 60 bytes, two are located and the third is left. The first id is
    // handled even with a limit of 0, so repeated calls make progress.
    if (!out.empty() && bytes >= max_bytes) break;
    auto ref = mailbox.refs.find(id);
    // Sent messages have no content id and are answered as empty here, even if their content is
    // stored.
    if (ref == mailbox.refs.end() || !ref->second.content_id) {
      out.emplace_back(std::nullopt);
      continue;
    }
    auto row = store::locate_row(store, tables::kInbox.name, *ref->second.content_id);
    if (!row) {
      // An error takes its message's place in the list, and the remaining messages are still
      // located.
      out.emplace_back(std::unexpected(std::move(row.error())));
    } else if (!*row) {
      out.emplace_back(std::nullopt);
    } else {
      bytes += (*row)->sealed.size();
      // The ref's attachment count goes along, so that the consistency check can be made when the
      // row is opened.
      out.emplace_back(LocatedRecord{std::move(**row), ref->second.attachments.size()});
    }
  }
  return out;
}

StoreResult<std::optional<proto::MessageRecord>> open_located_record(const LocatedRecord& located) {
  auto row = store::open_located_row(tables::kInbox.name, located.row);
  if (!row) return std::unexpected(std::move(row.error()));
  auto record = decode_record(row->payload, tables::kInbox);
  if (!record) return std::unexpected(std::move(record.error()));
  // A record out of step is answered as empty and not repaired, for a repair needs a transaction;
  // `load_message_with_attachments` does one.
  if (!consistent(*record, located.ref_attachments)) return std::nullopt;
  return std::move(*record);
}

// True means that the content was stored now. False is no error: the message is unknown, has its
// content already, or is neither received nor sent.
StoreResult<bool> store_message_content(Mailbox& mailbox, store::Store& store,
                                        proto::MessageRecord record) {
  const Id16 id = record.message_id;
  const proto::MailItem* found_item = mailbox_find(mailbox, id);
  auto found_ref = mailbox.refs.find(id);
  if (found_item == nullptr || found_ref == mailbox.refs.end()) return false;
  const proto::MailItem item = *found_item;
  // The ref as it stands before the write; the one to be stored is made from it in
  // `store_content_txn`.
  const MailStoreRef new_ref = found_ref->second;

  const bool received = item.origin == proto::MailOrigin::Received;
  if (received) {
    if (new_ref.content_id) return false;
  } else if (item.origin == proto::MailOrigin::Sent) {
    // A sent message has no content id to show that its content exists, so the table has to be
    // read.
    auto existing = load_sent_record(store, id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (existing->has_value()) return false;
  } else {
    return false;
  }

  auto stored = store::store_transaction(
      store, [&](store::StoreTxn& txn) { return store_content_txn(txn, item, new_ref, record); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  mailbox.refs.insert_or_assign(id, std::move(*stored));
  return true;
}

StoreResult<void> store_inbox_record(const Mailbox& mailbox, store::Store& store,
                                     const proto::MessageRecord& record) {
  auto ref = mailbox.refs.find(record.message_id);
  // A message without a ref counts as success with nothing written.
  if (ref == mailbox.refs.end()) return {};
  if (ref->second.content_id) return put_inbox_record(store, record);
  // No content id means the record belongs to sent content, which is upserted under the item of
  // the message.
  return write_sent_record_txn(store, ref->second.item, record);
}

// The smaller count gives indexes valid in both lists: with 3 attachments and 2 item ids, only the
// first 2 can be judged.
std::size_t judged_attachments(const proto::MessageRecord& record) noexcept {
  return std::min(record.content.attachments.size(), record.attachment_items.size());
}

// Lists a message when its record is missing or when its attachments are wanted and not all there.
// The flag in the entry says whether to fetch attachments too, so a missing record with unwanted
// attachments is still listed with false.
StoreResult<FetchPlan> plan_fetch(const Mailbox& mailbox, store::Store& store,
                                  const FetchPlanInput& input) {
  FetchPlan plan;
  std::uint64_t budget = input.budget;
  const auto policy = mailbox.privacy.attachments;
  auto r = for_each_message(mailbox, [&](const proto::MailItem& item) -> StoreResult<void> {
    bool wanted = false;
    bool charged = false;
    if (!input.no_attachments && item.has_attachments) {
      // Attachments that the policy keeps are wanted without regard to the budget and are not
      // charged to it.
      if (policy == proto::AttachmentPolicy::All ||
          (policy == proto::AttachmentPolicy::Last90Days &&
           attachments_kept_by_age(item, input.now))) {
        // Outside the policy, a message is taken if it fits what is left. With a budget of 100 and
        // sizes 70, 50 and 30, the first leaves 30, the second is passed over, and the third still
        // fits, for a charge of 100.
        wanted = true;
      } else if (input.beyond_policy && (!input.budget_applies || item.size <= budget)) {
        wanted = true;
        charged = true;
      }
    }
    auto record = lookup_record(mailbox, store, item);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!record->has_value()) {
      plan.entries.push_back({item.id, wanted});
    } else {
      if (!wanted) return {};
      auto ref = mailbox.refs.find(item.id);
      const std::size_t held = ref == mailbox.refs.end() ? 0 : ref->second.attachments.size();
      // Complete needs both the record's flag and enough items in the ref. This return comes
      // before the charge, so messages already complete use up no budget.
      if ((*record)->content_complete && held >= (*record)->content.attachments.size()) return {};
      plan.entries.push_back({item.id, true});
    }
    if (charged && input.budget_applies) {
      budget -= std::min(budget, item.size);
      plan.charged = proto::saturating_add(plan.charged, item.size);
    }
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return plan;
}

// Counts messages that still lack something under the policy, or under a wish for all attachments,
// which overrides it. There is no budget here, unlike in `plan_fetch`. A missing record counts
// even when its attachments are not wanted.
StoreResult<std::uint64_t> count_incomplete(const Mailbox& mailbox, store::Store& store,
                                            bool all_attachments, std::uint64_t now) {
  std::uint64_t count = 0;
  const auto policy = mailbox.privacy.attachments;
  auto r = for_each_message(mailbox, [&](const proto::MailItem& item) -> StoreResult<void> {
    auto record = lookup_record(mailbox, store, item);
    if (!record) return std::unexpected(std::move(record.error()));
    bool counted = !record->has_value();
    if (!counted) {
      bool wanted = false;
      if (all_attachments) {
        wanted = item.has_attachments;
      } else if (item.has_attachments) {
        wanted =
            policy == proto::AttachmentPolicy::All ||
            (policy == proto::AttachmentPolicy::Last90Days && attachments_kept_by_age(item, now));
      }
      auto ref = mailbox.refs.find(item.id);
      const std::size_t held = ref == mailbox.refs.end() ? 0 : ref->second.attachments.size();
      // A stored record counts just when its attachments are wanted and either the ref holds too
      // few items or the record is not marked complete; this is the same test by which
      // `plan_fetch` skips a message, turned round.
      counted =
          wanted && (held < (*record)->content.attachments.size() || !(*record)->content_complete);
    }
    if (counted) count = proto::saturating_add(count, 1);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return count;
}

}  // namespace vantrel::mail
