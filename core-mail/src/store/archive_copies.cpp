/*
 * Keeps a queue of sealed archive copies and the meta row that numbers them. Queueing takes the
 * next number from the meta, seals the message, cuts the ciphertext into blobs and writes blobs,
 * row and new number through one transaction. Loading goes the other way: the row is decoded and
 * its blob list checked against the ciphertext length before a blob is read. Confirming deletes a
 * copy's item and updates the same meta row. The last functions build the message to be archived
 * from a stored record and its attachments.
 */
#include "vantrel/mail/store/archive_copies.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

namespace {

constexpr std::string_view kReceivedFolderWord = "inbox";  // where a received message starts
constexpr std::string_view kSentFolderWord = "sent";

MailStoreError malformed(std::string_view word) { return MailStoreError::malformed(word); }

void wipe_payload(crypto::SecretBytes& b) {
  crypto::wipe(std::span<std::uint8_t>(b.data(), b.size()));
}

// The payload is wiped as soon as decoding ends, before the result is looked at, so the failing
// path wipes it too. It holds zeros afterwards, so T has to own its data and the same row can't be
// decoded twice.
template <class T>
MailResult<T> decode_row(crypto::SecretBytes& payload, std::string_view word) {
  auto v = proto::decode_versioned<T>(proto::ByteView(payload.data(), payload.size()));
  wipe_payload(payload);
  if (!v) return std::unexpected(malformed(word));
  return std::move(*v);
}

// Reads through the open transaction, so an insert or a confirmation changes the value that its
// own transaction writes back. An absent row gives a default ArchiveMeta, not an error, which lets
// the first copy be queued before any meta was saved.
MailResult<ArchiveMeta> txn_load_archive_meta(store::StoreTxn& txn) {
  auto row = store::txn_get_row(txn, tables::kArchiveMeta.name, kArchiveMetaRow);
  if (!row) return std::unexpected(MailStoreError(std::move(row.error())));
  if (!*row) return ArchiveMeta{};
  return decode_row<ArchiveMeta>((*row)->payload, tables::kArchiveMeta.word);
}

}  // namespace

// For callers that hold no transaction. A store with no meta row yet reads as a default
// ArchiveMeta, so the caller can't tell the two apart.
MailResult<ArchiveMeta> load_archive_meta(store::Store& store) {
  auto row = store::store_get_row(store, tables::kArchiveMeta.name, kArchiveMetaRow);
  if (!row) return std::unexpected(MailStoreError(std::move(row.error())));
  if (!*row) return ArchiveMeta{};
  return decode_row<ArchiveMeta>((*row)->payload, tables::kArchiveMeta.word);
}

// Keyed by sequence number, so walking the map gives the copies in numbered order, whatever order
// the row ids come in. Only rows are read, not blobs. One row that can't be decoded fails the
// whole listing.
MailResult<std::map<std::uint64_t, QueuedArchiveCopy>> list_archive_copies(store::Store& store) {
  auto ids = store::store_list_row_ids(store, tables::kArchiveOut.name);
  if (!ids) return std::unexpected(MailStoreError(std::move(ids.error())));
  std::map<std::uint64_t, QueuedArchiveCopy> out;
  for (const auto& id : *ids) {
    auto row = store::store_get_row(store, tables::kArchiveOut.name, id);
    if (!row) return std::unexpected(MailStoreError(std::move(row.error())));
    // The ids and the rows come from separate store calls, so a copy confirmed in between is gone
    // by now and is left out.
    if (!*row) continue;
    auto copy = decode_row<ArchiveCopy>((*row)->payload, tables::kArchiveOut.word);
    if (!copy) return std::unexpected(std::move(copy.error()));
    out[copy->header.seq] = QueuedArchiveCopy{copy->header.seq, id,
                                              copy->message_id, copy->header.queued_at,
                                              copy->direction,  copy->header.org_id};
  }
  return out;
}

// Rounds up: two full blobs plus one byte give 3, exactly two give 2, and a length of zero gives
// 0. archive_copy_insert cuts the same number of pieces, and load_archive_row holds the row to it.
std::size_t archive_blob_count(std::uint64_t sealed_len) {
  return static_cast<std::size_t>((sealed_len + kArchiveBlobSize - 1) / kArchiveBlobSize);
}

// Every blob but the last must be exactly kArchiveBlobSize long. For a ciphertext of two and a
// half blobs, index 2 starts at two blob sizes and must hold the remaining half, while index 3
// starts past the end and is refused.
MailResult<crypto::SecretBytes> load_archive_blob(store::Store& store, const ArchiveCopy& copy,
                                                  std::size_t index) {
  const std::uint64_t len = copy.header.ciphertext_len;
  const std::uint64_t start = static_cast<std::uint64_t>(index) * kArchiveBlobSize;
  // Has to come before the size check below: with start past len, len - start would wrap to a huge
  // unsigned value.
  if (index >= copy.blob_ids.size() || start >= len) {
    return std::unexpected(malformed("archive copy length"));
  }
  auto blob = store::store_get_blob(store, copy.blob_ids[index]);
  if (!blob) return std::unexpected(MailStoreError(std::move(blob.error())));
  if (!*blob) return std::unexpected(malformed("archive copy blob"));
  if ((*blob)->size() != std::min<std::uint64_t>(kArchiveBlobSize, len - start)) {
    return std::unexpected(malformed("archive copy length"));
  }
  return std::move(**blob);
}

namespace {

// The row of a queued copy; none when not queued.
MailResult<std::optional<ArchiveCopy>> load_archive_row(store::Store& store,
                                                        const proto::Id16& copy_id) {
  auto row = store::store_get_row(store, tables::kArchiveOut.name, copy_id);
  if (!row) return std::unexpected(MailStoreError(std::move(row.error())));
  if (!*row) return std::optional<ArchiveCopy>{};
  auto copy = decode_row<ArchiveCopy>((*row)->payload, tables::kArchiveOut.word);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // More blobs than the length needs, or fewer: told before any is read, so no copy goes out
  // in part.
  const std::size_t want = archive_blob_count(copy->header.ciphertext_len);
  if (copy->blob_ids.size() != want) {
    return std::unexpected(
        malformed(copy->blob_ids.size() > want ? "archive copy blob" : "archive copy length"));
  }
  return std::optional<ArchiveCopy>(std::move(*copy));
}

// The copy of `row` with its sealed bytes, its blobs read and joined in order.
MailResult<LoadedArchiveCopy> load_whole_copy(store::Store& store, ArchiveCopy row) {
  LoadedArchiveCopy out;
  // The length comes from the stored row, so the reservation is capped at kMaxPayload. A longer
  // copy still loads; the buffer grows as blobs are added.
  out.sealed.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(row.header.ciphertext_len, store::kMaxPayload)));
  for (std::size_t i = 0; i < row.blob_ids.size(); ++i) {
    // The blob's buffer wipes itself when it is released (its allocator), on every path.
    auto blob = load_archive_blob(store, row, i);
    if (!blob) return std::unexpected(std::move(blob.error()));
    out.sealed.insert(out.sealed.end(), blob->begin(), blob->end());
  }
  out.copy = std::move(row);
  return out;
}

}  // namespace

// None means the copy isn't queued, for instance because it was already confirmed. Otherwise the
// whole ciphertext is held in memory at once, even for a copy of many blobs.
MailResult<std::optional<LoadedArchiveCopy>> load_archive_copy(store::Store& store,
                                                               const proto::Id16& copy_id) {
  auto row = load_archive_row(store, copy_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<LoadedArchiveCopy>{};
  auto copy = load_whole_copy(store, std::move(**row));
  if (!copy) return std::unexpected(std::move(copy.error()));
  return std::optional<LoadedArchiveCopy>(std::move(*copy));
}

// Encodes before touching the store, then updates or inserts depending on whether the row is
// there. An item is created just for the insert. It runs in the caller's transaction, so the meta
// goes in together with the caller's other writes.
MailResult<void> save_archive_meta(store::StoreTxn& txn, const ArchiveMeta& meta) {
  auto payload = proto::encode_versioned(meta);
  if (!payload) return std::unexpected(malformed(tables::kArchiveMeta.word));
  auto row = store::txn_get_row(txn, tables::kArchiveMeta.name, kArchiveMetaRow);
  if (!row) return std::unexpected(MailStoreError(std::move(row.error())));
  store::StoreResult<void> w;
  if (*row) {
    // Only the row's presence matters here, so the old payload is wiped unread.
    wipe_payload((*row)->payload);
    w = store::txn_update_row(txn, tables::kArchiveMeta.name, kArchiveMetaRow, *payload);
  } else {
    auto item = store::txn_create_item(txn);
    if (!item) return std::unexpected(MailStoreError(std::move(item.error())));
    w = store::txn_insert_row(txn, tables::kArchiveMeta.name, kArchiveMetaRow, *item, *payload);
  }
  if (!w) return std::unexpected(MailStoreError(std::move(w.error())));
  return {};
}

MailResult<void> save_archive_meta_txn(store::Store& store, const ArchiveMeta& meta) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    return save_archive_meta(txn, meta);
  });
}

// The number is read, used and written back through the one txn: with last_seq at 41, the copy is
// sealed as 42 and 42 is saved, so the next insert takes 43. After an error the caller must not
// commit, since some blobs may already be put.
MailResult<QueuedArchiveCopy> archive_copy_insert(
    store::StoreTxn& txn, const ArchiveSettings& settings, const ArchiveSigner& signer,
    const proto::ArchivedMessage& message, ArchiveDirection direction, std::uint64_t queued_at) {
  auto meta = txn_load_archive_meta(txn);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // At the top of the range the next number would wrap to 0 and repeat old ones, so queueing fails
  // instead.
  if (meta->last_seq == UINT64_MAX) return std::unexpected(malformed("archive seq"));
  const std::uint64_t seq = meta->last_seq + 1;
  if (signer.identity == nullptr) return std::unexpected(malformed(tables::kArchiveOut.word));
  auto sealed =
      crypto::seal_archive_copy(crypto::archive_node_recipient(settings.node), settings.org_id,
                                *signer.identity, signer.device_id, seq, queued_at, message);
  if (!sealed) return std::unexpected(malformed(tables::kArchiveOut.word));
  // One item holds both the row and the blobs of this copy, so confirm_archive_copies can delete
  // by item.
  auto item = store::txn_create_item(txn);
  if (!item) return std::unexpected(MailStoreError(std::move(item.error())));
  ArchiveCopy row;
  row.header = sealed->copy;
  row.message_id = message.message_id;
  row.direction = direction;
  const std::vector<std::uint8_t>& bytes = sealed->ciphertext;
  // Pieces are cut in order and all but the last are full, the layout load_archive_blob checks
  // for. The row is encoded only after this loop, because it carries the ids that the puts give
  // back.
  for (std::size_t at = 0; at < bytes.size(); at += kArchiveBlobSize) {
    const std::size_t n = std::min(kArchiveBlobSize, bytes.size() - at);
    auto blob = store::txn_put_blob(txn, *item, proto::ByteView(bytes.data() + at, n));
    if (!blob) return std::unexpected(MailStoreError(std::move(blob.error())));
    row.blob_ids.push_back(*blob);
  }
  auto payload = proto::encode_versioned(row);
  if (!payload) return std::unexpected(malformed(tables::kArchiveOut.word));
  const proto::Id16 copy_id = row.header.copy_id;
  if (auto w = store::txn_insert_row(txn, tables::kArchiveOut.name, copy_id, *item, *payload); !w) {
    return std::unexpected(MailStoreError(std::move(w.error())));
  }
  meta->last_seq = seq;
  if (auto w = save_archive_meta(txn, *meta); !w) return std::unexpected(std::move(w.error()));
  return QueuedArchiveCopy{seq, copy_id, message.message_id, queued_at, direction, settings.org_id};
}

// Gives the insert a transaction of its own; archive_copy_insert serves callers that queue a copy
// together with other writes.
MailResult<QueuedArchiveCopy> queue_archive_copy(
    store::Store& store, const ArchiveSettings& settings, const ArchiveSigner& signer,
    const proto::ArchivedMessage& message, ArchiveDirection direction, std::uint64_t queued_at) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) {
    return archive_copy_insert(txn, settings, signer, message, direction, queued_at);
  });
}

// Entry i answers copy_ids[i], with none for an id that isn't queued. The result is shorter than
// copy_ids when the budget runs out first. The budget is tested before a copy, not after, so the
// first id is handled even with a budget of 0, and the last copy may go over. With a budget of 100
// and three copies of 60 bytes, the first two are loaded (0 and 60 are below 100) and the third is
// not (120).
MailResult<std::vector<std::optional<LoadedArchiveCopy>>> load_archive_copies(
    store::Store& store, std::span<const proto::Id16> copy_ids, std::uint64_t byte_budget) {
  std::vector<std::optional<LoadedArchiveCopy>> out;
  std::uint64_t loaded_bytes = 0;
  for (const auto& id : copy_ids) {
    if (!out.empty() && loaded_bytes >= byte_budget) break;
    auto row = load_archive_row(store, id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      out.emplace_back();
      continue;
    }
    // The full length counts even when only the row is kept, since those bytes are still to be
    // read for sending. It must be added before the row is moved out below.
    loaded_bytes += (*row)->header.ciphertext_len;
    if ((*row)->blob_ids.size() > 1) {
      // Read blob by blob while it is sent (load_archive_blob): only its row now.
      out.push_back(LoadedArchiveCopy{std::move(**row), {}, true});
      continue;
    }
    auto copy = load_whole_copy(store, std::move(**row));
    if (!copy) return std::unexpected(std::move(copy.error()));
    out.emplace_back(std::move(*copy));
  }
  return out;
}

// Ids with no row are skipped and not counted, so confirming the same copies again deletes nothing
// and leaves the count and time in the meta as they were.
MailResult<void> confirm_archive_copies(store::Store& store, std::span<const proto::Id16> copy_ids,
                                        std::uint64_t now_secs) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    std::uint64_t taken = 0;
    for (const auto& copy_id : copy_ids) {
      auto row = store::txn_get_row(txn, tables::kArchiveOut.name, copy_id);
      if (!row) return std::unexpected(MailStoreError(std::move(row.error())));
      if (!*row) continue;
      wipe_payload((*row)->payload);
      // A held item must not be deleted. The call then fails as a whole, even if other ids in the
      // list could have been removed.
      if (store::held_items(txn.store()).contains((*row)->item)) {
        return std::unexpected(MailStoreError(store::StoreError::held()));
      }
      if (auto d = store::txn_delete_item(txn, (*row)->item); !d) {
        return std::unexpected(MailStoreError(std::move(d.error())));
      }
      ++taken;
    }
    if (taken == 0) return {};
    auto meta = txn_load_archive_meta(txn);
    if (!meta) return std::unexpected(std::move(meta.error()));
    meta->last_confirmed_at = now_secs;
    // Saturates instead of wrapping: with confirmed at UINT64_MAX - 2 and 3 taken, the sum would
    // pass the top, so the count becomes UINT64_MAX.
    meta->confirmed = meta->confirmed > UINT64_MAX - taken ? UINT64_MAX : meta->confirmed + taken;
    return save_archive_meta(txn, *meta);
  });
}

MailResult<void> confirm_archive_copy(store::Store& store, const proto::Id16& copy_id,
                                      std::uint64_t now_secs) {
  return confirm_archive_copies(store, std::span<const proto::Id16>(&copy_id, 1), now_secs);
}

// Results keep the positions of the input, with none for an attachment over the single maximum or
// over what is left of the budget. One left out uses no budget, so a smaller one after it can
// still get in: with 10 units left, sizes 6, 5 and 4 give content, none, content. An attachment
// that fits but can't be read fails the whole call.
MailResult<std::vector<std::optional<proto::Bytes>>> load_attachment_contents(
    store::Store& store,
    std::span<const std::pair<store::ItemId, proto::AttachmentRef>> attachments) {
  std::vector<std::optional<proto::Bytes>> out;
  std::uint64_t budget = kArchiveAttachmentsBudget;
  for (const auto& [item, ref] : attachments) {
    if (ref.size > kArchiveAttachmentMax || ref.size > budget) {
      out.emplace_back();
      continue;
    }
    auto tracker = mailbox_item_load(store, item, ref);
    if (!tracker) return std::unexpected(malformed("attachment"));
    crypto::SecretBytes content;
    if (auto r = read_attachment_content(*tracker, store, content); !r) {
      return std::unexpected(malformed("attachment"));
    }
    if (content.size() > kArchiveAttachmentMax) {
      wipe_payload(content);
      return std::unexpected(MailStoreError(store::StoreError::too_large("attachment")));
    }
    out.emplace_back(proto::Bytes(content.begin(), content.end()));
    wipe_payload(content);
    budget -= std::min(budget, ref.size);
  }
  if (out.size() > proto::kMessageMaxAttachments) {
    return std::unexpected(MailStoreError(store::StoreError::too_large("attachments")));
  }
  return out;
}

// Serves both directions: direction sets the kind byte and the folder word. stored_at takes the
// queueing time, not a time from the record. contents is taken over as it stands, so it must
// already be in the order of the record's attachments.
MailResult<proto::ArchivedMessage> archived_received_message(
    const proto::MessageRecord& record, const std::string& own_address, std::uint64_t queued_at,
    std::vector<std::optional<proto::Bytes>> contents, ArchiveDirection direction) {
  if (own_address.size() > proto::kMailSenderMaxLen) return std::unexpected(malformed("user id"));
  proto::ArchivedMessage m;
  m.kind = static_cast<std::uint8_t>(direction);
  m.folder =
      std::string(direction == ArchiveDirection::Sent ? kSentFolderWord : kReceivedFolderWord);
  m.message_id = record.message_id;
  m.account = own_address;
  m.device_id = record.sender_device;
  m.stored_at = queued_at;
  if (record.bcc) m.bcc = record.bcc->items();
  m.core = record.content;
  m.extra_parts = std::move(contents);
  return m;
}

// Pairs each reference with the item at the same index and stops at the shorter list, so 3
// references and 2 items load two attachments. Entry i of the contents thus belongs to attachment
// i of the record.
MailResult<proto::ArchivedMessage> build_received_archive_message(
    store::Store& store, const std::string& own_address, const proto::MessageRecord& record,
    std::uint64_t queued_at, ArchiveDirection direction) {
  std::vector<std::pair<store::ItemId, proto::AttachmentRef>> pairs;
  const std::size_t n = std::min(record.content.attachments.size(), record.attachment_items.size());
  for (std::size_t i = 0; i < n; ++i) {
    pairs.emplace_back(store::ItemId{record.attachment_items[i]}, record.content.attachments[i]);
  }
  auto contents = load_attachment_contents(store, pairs);
  if (!contents) return std::unexpected(std::move(contents.error()));
  return archived_received_message(record, own_address, queued_at, std::move(*contents), direction);
}

}  // namespace vantrel::mail
